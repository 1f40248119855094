// Small configuration files read through a per-process cache: a call costs
// one stat while the file is unchanged, instead of open, reads and close.
#ifndef QUOR_APPLIANCE_FILE_CACHE_H
#define QUOR_APPLIANCE_FILE_CACHE_H

#include <time.h>

#include <memory>
#include <string>

namespace quor {
namespace platform {

/// The whole file at the real path `path`, as ReadWholeFile reads it. An
/// entry is used only while the file's device, inode, size, mode, mtime and
/// ctime (with nanoseconds) are those seen before it was read, and only
/// files whose mtime and ctime were at least kFileCacheSettleSeconds old then are
/// kept, so a change in the same timestamp tick cannot go unseen. 0 with
/// `content` set, or a negative errno (content then untouched).
/// Thread-safe.
int ReadFileCached(const std::string& path, std::shared_ptr<const std::string>& content);

/// How old a file's timestamps must be before its content is kept.
constexpr long kFileCacheSettleSeconds = 2;

/// For tests: the reads ReadFileCached served from the cache so far.
unsigned long FileCacheHits();

/// For tests: the clock (seconds of CLOCK_REALTIME) against which a file's
/// timestamps are judged old enough to keep; null restores the real one.
void SetFileCacheClock(time_t (*now)());

}  // namespace platform
}  // namespace quor

#endif  // QUOR_APPLIANCE_FILE_CACHE_H
