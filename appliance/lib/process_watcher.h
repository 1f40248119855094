// The plumbing shared by the layer's process-wide watchers of kernel state
// (the netlink view, the file cache), each of which keeps one descriptor
// that the kernel tells of changes through.
#ifndef QUOR_APPLIANCE_PROCESS_WATCHER_H
#define QUOR_APPLIANCE_PROCESS_WATCHER_H

#include <pthread.h>
#include <syslog.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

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
/// - What callers answer from is an immutable `State` that the watcher
///   publishes after each change (Publish); a caller that finds nothing to
///   apply answers from it without a lock (Current), the others take the
///   watcher's lock (Exclusive).
/// - Where the kernel gives no descriptor, the watcher is disabled and says
///   so once (Disable), and callers read the kernel directly.
template <typename Derived, typename State>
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

  /// `update()` under the watcher's lock.
  template <typename Update>
  auto Exclusive(Update update) -> decltype(update()) {
    std::lock_guard<std::mutex> lock(mutex_);
    return update();
  }

  /// Makes `state` (null: none) what Current answers from now on. Called
  /// under the watcher's lock.
  void Publish(std::shared_ptr<const State> state) {
    std::lock_guard<std::mutex> lock(published_);
    state_ = std::move(state);
    generation_.fetch_add(1, std::memory_order_release);
  }

  /// The state published last, as the calling thread holds it: valid until
  /// the thread's next Current. Takes no lock unless something was
  /// published since the thread's last call.
  const State* Current() {
    thread_local std::shared_ptr<const State> held;
    thread_local uint64_t heldGeneration = 0;
    if (generation_.load(std::memory_order_acquire) != heldGeneration) {
      std::lock_guard<std::mutex> lock(published_);
      held = state_;
      heldGeneration = generation_.load(std::memory_order_relaxed);
    }
    return held.get();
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
    new (&watcher.mutex_) std::mutex();
    // A thread that was in Current at the fork held this one.
    new (&watcher.published_) std::mutex();
    watcher.ForgetInChild();
  }

  std::mutex mutex_;
  std::mutex published_;  // guards state_ alone
  std::shared_ptr<const State> state_;
  std::atomic<uint64_t> generation_{1};
  bool disabled_ = false;
};

}  // namespace platform
}  // namespace quor

#endif  // QUOR_APPLIANCE_PROCESS_WATCHER_H
