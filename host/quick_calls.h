// The quick-call guard: which calls run on the event loop that read them,
// for as long as their kind stays quick there.
#ifndef QUOR_HOST_QUICK_CALLS_H
#define QUOR_HOST_QUICK_CALLS_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "dispatch.h"
#include "server_options.h"

namespace quor::host {

/// The guard's clock: the monotonic clock, which the C library reads
/// through the vDSO without a system call, or a test's (SetGuardClock).
using GuardClock = std::chrono::steady_clock;
using GuardClockFunction = GuardClock::time_point (*)();
extern std::atomic<GuardClockFunction> guardClockForTests;
inline GuardClock::time_point GuardNow() {
  const GuardClockFunction clock = guardClockForTests.load(std::memory_order_relaxed);
  return clock ? clock() : GuardClock::now();
}
/// Replaces the guard's clock of every kind; null restores the monotonic one.
void SetGuardClock(GuardClockFunction clock);

// A kind of call (an API's method) of the inline methods: whether a call of
// it runs on the event loop that read it. A run is measured by the clock
// alone, which costs no system call; since that counts what the kernel did
// meanwhile too, one slow run proves nothing, several in a row do.
class InlineKind {
 public:
  using Clock = GuardClock;

  std::string name;  // as logged
  /// Where its lines go; LogHost when unset.
  std::function<void(const std::string&)> log;

  // The first call warms the module up (the network module's first "get"
  // takes some 8 ms filling its caches) and runs on a handler thread; one
  // run begun on an event loop more than the bound ago sends the calls
  // meanwhile to the handler threads, so that the other loops do not pile
  // onto a kind that blocks before its first slow run ends.
  bool RunsInline() const {
    if (!warm_.load(std::memory_order_relaxed) || demoted_.load(std::memory_order_relaxed)) return false;
    // Every run under way began at or before the latest start.
    return running_.load() == 0 || GuardNow() - Clock::time_point(Clock::duration(lastStart_.load())) <= kInlineBound;
  }

  /// Runs `call` here, on an event loop.
  template <typename Call>
  void Run(Call call) {
    const Clock::time_point begun = GuardNow();
    lastStart_.store(begun.time_since_epoch().count());
    {
      struct Counted {  // until the call returns, or throws
        explicit Counted(std::atomic<unsigned>& n) : n(n) { ++n; }
        ~Counted() { --n; }
        std::atomic<unsigned>& n;
      } counted(running_);
      call();
    }
    RanInline(begun, GuardNow() - begun);
  }

  /// Runs `call` here, on a handler thread.
  template <typename Call>
  void RunOnThread(Call call) {
    const Clock::time_point begun = GuardNow();
    call();
    const Clock::time_point ended = GuardNow();
    RanOnThread(ended, ended - begun);
  }

  /// The rules, given a run's measure: one begun on an event loop at
  /// `begun` that took `took`; one on a handler thread ended at `ended`.
  void RanInline(Clock::time_point begun, Clock::duration took);
  void RanOnThread(Clock::time_point ended, Clock::duration took);

 private:
  Clock::duration QuietPeriod() const { return std::chrono::duration_cast<Clock::duration>(kQuietPeriod) * (1 << backoff_); }
  void Log(const std::string& line) const;

  std::atomic<bool> warm_{false};     // a first call has run, on a handler thread
  std::atomic<bool> demoted_{false};  // the handler threads run it
  std::atomic<unsigned> running_{0};  // on the event loops now
  std::atomic<int64_t> lastStart_{0}; // of the latest run there, in Clock ticks
  std::atomic<unsigned> slowInARow_{0};
  // The rest changes on slow runs and while demoted only.
  std::mutex mutex_;
  Clock::time_point quietSince_;  // demoted, or its runs slow in a row, then
  unsigned quickSince_ = 0;       // runs since quietSince_
  unsigned backoff_ = 0;          // the quiet period's doublings
  bool returned_ = false;
  Clock::time_point returnedAt_;
};

/// The inline kinds of a dispatcher: every API's method of the inline
/// methods. Made at start, then read without a lock.
class QuickCalls {
 public:
  QuickCalls(const Dispatcher& dispatcher, const std::vector<std::string>& inlineMethods);

  /// The guard of a call's kind when it is one of the inline methods, else null.
  InlineKind* KindOf(const std::string& api, const std::string& method);

 private:
  // By API, then method.
  std::map<std::string, std::map<std::string, InlineKind, std::less<>>, std::less<>> kinds_;
};

}  // namespace quor::host

#endif  // QUOR_HOST_QUICK_CALLS_H
