// The plumbing shared by the layer's process-wide watchers of kernel state
// (the netlink view, the file cache), each of which keeps one descriptor
// that the kernel tells of changes through.
#ifndef QUOR_APPLIANCE_PROCESS_WATCHER_H
#define QUOR_APPLIANCE_PROCESS_WATCHER_H

#include <pthread.h>
#include <syslog.h>

#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>

namespace quor {
namespace platform {

/// Base of a watcher `Derived`, which provides `void ForgetInChild()`:
/// drop the descriptor and what was learnt through it (a forked child
/// shares the parent's descriptor, and reading it would take the parent's
/// notifications away).
///
/// - One instance per process, never destroyed: the host's threads may
///   still ask while the process exits.
/// - Across fork the child starts from a fresh lock: the one the parent
///   held belongs to a thread the child does not have.
/// - Callers that find nothing to apply answer side by side under a shared
///   lock (Answer); the others take the lock alone.
/// - Where the kernel gives no descriptor, the watcher is disabled and says
///   so once (Disable), and callers read the kernel directly.
template <typename Derived>
class ProcessWatcher {
 public:
  static Derived& Instance() {
    static Derived* const instance = [] {
      auto* made = new Derived();
      pthread_atfork(&Prepare, &Parent, &Child);
      return made;
    }();
    return *instance;
  }

 protected:
  ProcessWatcher() = default;
  ProcessWatcher(const ProcessWatcher&) = delete;
  ProcessWatcher& operator=(const ProcessWatcher&) = delete;

  /// `look()` under the shared lock; when it has no answer (nullopt),
  /// `update()` under the exclusive lock, whose result is the answer.
  template <typename Look, typename Update>
  auto Answer(Look look, Update update) -> decltype(update()) {
    {
      std::shared_lock<std::shared_mutex> lock(mutex_);
      if (auto answer = look()) return *answer;
    }
    std::lock_guard<std::shared_mutex> lock(mutex_);
    return update();
  }

  /// `update()` under the exclusive lock.
  template <typename Update>
  auto Exclusive(Update update) -> decltype(update()) {
    std::lock_guard<std::shared_mutex> lock(mutex_);
    return update();
  }

  /// Gives up for good, logging once as `file:line what (error)`: `what`
  /// says what callers do instead.
  void Disable(const char* file, int line, const char* what, int err) {
    if (disabled_) return;
    disabled_ = true;
    syslog(LOG_ERR, "%s:%d %s (%s)", file, line, what, std::strerror(err));
  }
  bool Disabled() const { return disabled_; }

 private:
  static void Prepare() { Instance().mutex_.lock(); }
  static void Parent() { Instance().mutex_.unlock(); }
  static void Child() {
    Derived& watcher = Instance();
    watcher.ForgetInChild();
    new (&watcher.mutex_) std::shared_mutex();
  }

  std::shared_mutex mutex_;
  bool disabled_ = false;
};

}  // namespace platform
}  // namespace quor

#endif  // QUOR_APPLIANCE_PROCESS_WATCHER_H
