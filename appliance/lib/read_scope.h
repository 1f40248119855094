// One look per call at the kernel's change notifications. The layer's
// watchers keep state from descriptors the kernel tells of changes through
// (the file cache's inotify descriptor, the network view's rtnetlink
// socket), and the kernel's host-name file reports every change of the host
// name to a poll. Each thread has one epoll set over these; a read asks it
// once (one system call) and, inside a read scope (QLIBCReadScopeBegin),
// that one look serves every later read of the scope. appliance/README.md
// ("One look per call") says why that is exact.
#ifndef QUOR_APPLIANCE_READ_SCOPE_H
#define QUOR_APPLIANCE_READ_SCOPE_H

#include <string>

namespace quor {
namespace platform {

/// The shared descriptors a look covers, as bits.
enum Feed : unsigned {
  kFileFeed = 1u,     ///< the file cache's inotify descriptor
  kNetworkFeed = 2u,  ///< the network view's rtnetlink socket
};

/// The feeds whose kept state the calling thread may not trust for its
/// read: those that had something queued at the look, or whose descriptor
/// another thread was reading or replacing meanwhile (it may have taken what
/// the look would have found). The caller then brings that state up to date
/// the slow way and says so with FeedDrained. Inside a read scope the thread
/// looks at its first read and after each write of its own; outside one, at
/// every call.
unsigned UntrustedFeeds();

/// The calling thread has applied everything queued on `feed` since its
/// look: the rest of its scope trusts the feed.
void FeedDrained(Feed feed);

/// A write through the layer: the thread's next read looks again, so that
/// it sees its own change.
void ReadScopeWrote();

/// Brackets every read of a feed's descriptor and every replacement of it,
/// under the watcher's own lock: a look that overlaps one does not trust
/// that feed.
class DrainSection {
 public:
  explicit DrainSection(Feed feed);
  ~DrainSection();
  DrainSection(const DrainSection&) = delete;
  DrainSection& operator=(const DrainSection&) = delete;

 private:
  int m_index;
};

/// The descriptor of `feed` that every thread's look covers from now on; -1
/// for none. Called inside a DrainSection of that feed.
void SetFeedDescriptor(Feed feed, int fd);

/// The kernel's host name as gethostname answers it, from the calling
/// thread's copy while the kernel's host-name file has reported no change
/// since it was read (the look tells). 0, or a negative errno.
int KernelHostname(std::string& name);

/// The settings the layer takes from the environment.
enum class Setting { kRoot, kJournal };

/// getenv of QUOR_ROOT or QUOR_JOURNAL: inside a read scope once, at its
/// first use (the environment does not change within a call), outside one
/// at every call.
const char* SettingValue(Setting setting);

/// For tests and benchmarks: looks (epoll waits) the calling thread made.
unsigned long ReadScopeLooks();

}  // namespace platform
}  // namespace quor

#endif  // QUOR_APPLIANCE_READ_SCOPE_H
