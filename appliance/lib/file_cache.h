// Small configuration files read through a per-process cache kept exact by
// change notifications (inotify): while a file is unchanged a read costs no
// system call of its own (the call's one look, read_scope.h, says that the
// descriptor has no event), instead of open, reads and close.
#ifndef QUOR_APPLIANCE_FILE_CACHE_H
#define QUOR_APPLIANCE_FILE_CACHE_H

#include <memory>
#include <string>

namespace quor {
namespace platform {

/// The whole file at the real path `path`, as ReadWholeFile reads it. A
/// kept text (or a kept "no such file") is used only while no event has
/// come for the file, its folder or any folder above it since before it was
/// read, and queued events are applied before every lookup; since the kernel
/// queues an event before the changing call returns, a change made by
/// anyone before this call began is always seen. 0 with `content` set, or a
/// negative errno (content then untouched). Thread-safe; where inotify
/// cannot be had every call reads the file.
int ReadFileCached(const std::string& path, std::shared_ptr<const std::string>& content);

/// The same without taking a share of the text: `content` points at the
/// cache's own handle of it, valid until the calling thread's next read
/// through the cache. What `get` reads goes this way: no reference count
/// that every thread's reads would bounce between cores.
int ReadFileHandle(const std::string& path, const std::shared_ptr<const std::string>*& content);

/// For tests: the reads ReadFileCached served from the cache so far.
unsigned long FileCacheHits();

}  // namespace platform
}  // namespace quor

#endif  // QUOR_APPLIANCE_FILE_CACHE_H
