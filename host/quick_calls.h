// The quick-call guard: which calls run on the event loop that read them,
// for as long as their kind stays quick there.
#ifndef QUOR_HOST_QUICK_CALLS_H
#define QUOR_HOST_QUICK_CALLS_H

#include <fcntl.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "access_log.h"
#include "dispatch.h"
#include "server_options.h"
#include "unique_fd.h"

namespace quor::host {

// A kind of call (an API's method) of the inline methods: whether a call of
// it runs on the event loop that read it.
class InlineKind {
 public:
  using Clock = std::chrono::steady_clock;

  std::string name;  // as logged

  // The first call warms the module up (the network module's first "get"
  // takes some 8 ms filling its caches) and runs on a handler thread; one
  // run begun on an event loop more than the bound ago sends the calls
  // meanwhile to the handler threads, so that the other loops do not pile
  // onto a kind that blocks before its first slow run ends.
  bool RunsInline(Clock::time_point now) const {
    if (!warm_.load(std::memory_order_relaxed) || demoted_.load(std::memory_order_relaxed)) return false;
    // Every run under way began at or before the latest start.
    return running_.load() == 0 ||
           now - Clock::time_point(Clock::duration(lastStart_.load())) <= kInlineBound;
  }

  void Warmed() { warm_.store(true); }

  // Runs `call` here. A run slow by its own doing, busy for longer than the
  // bound or asleep past kInlineSleepLimit's rules, sends its kind to the
  // handler threads for good, logged once. The time it waited for a CPU is
  // the scheduler's, and so, mostly, is a shorter sleep: on a loaded machine
  // a quick call now and then waits milliseconds on a lock whose holder the
  // scheduler preempted, which a lone sleep of a tenth of the limit allows.
  template <typename Call>
  void Run(Call call) {
    const Clock::time_point begun = Clock::now();
    lastStart_.store(begun.time_since_epoch().count());
    const Effort before = Spent();
    {
      struct Counted {  // until the call returns, or throws
        explicit Counted(std::atomic<unsigned>& n) : n(n) { ++n; }
        ~Counted() { --n; }
        std::atomic<unsigned>& n;
      } counted(running_);
      call();
    }
    const Clock::duration took = Clock::now() - begun;
    if (took <= kInlineBound) return;
    const Effort after = Spent();
    const Clock::duration busy = after.cpu - before.cpu;
    const Clock::duration asleep = took - busy - (after.waited - before.waited);
    if (busy <= kInlineBound && asleep <= kInlineSleepLimit / 10) return;
    if (busy <= kInlineBound && asleep <= kInlineSleepLimit && !ThirdSleepInAMinute(begun)) return;
    if (demoted_.exchange(true)) return;
    LogHost(LOG_NOTICE, "a call of %s took %.1f ms on an event loop: handler threads run that kind from now on",
            name.c_str(), std::chrono::duration<double, std::milli>(took).count());
  }

 private:
  // This thread's CPU time, and its time waiting for a CPU from the
  // scheduler's account (whose own CPU time lags behind while the thread
  // runs), which is left at 0 without one.
  struct Effort {
    std::chrono::nanoseconds cpu{0}, waited{0};
  };
  // Counts a long sleep; whether it is the third within a minute of the
  // first counted. Racing loops may lose a count, never make one up.
  bool ThirdSleepInAMinute(Clock::time_point now) {
    const int64_t first = firstSleep_.load();
    if (sleeps_.load() == 0 || now - Clock::time_point(Clock::duration(first)) > std::chrono::minutes(1)) {
      firstSleep_.store(now.time_since_epoch().count());
      sleeps_.store(1);
      return false;
    }
    return ++sleeps_ >= 3;
  }

  static Effort Spent() {
    // This thread's, open for its life.
    thread_local const UniqueFd account(open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC));
    Effort effort;
    timespec cpu{};
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu) == 0)
      effort.cpu = std::chrono::seconds(cpu.tv_sec) + std::chrono::nanoseconds(cpu.tv_nsec);
    char text[96];
    const ssize_t got = account.Valid() ? pread(account.Get(), text, sizeof text - 1, 0) : -1;
    if (got > 0) {
      text[got] = '\0';
      char* end = nullptr;
      std::strtoull(text, &end, 10);  // its CPU time
      effort.waited = std::chrono::nanoseconds(std::strtoull(end, nullptr, 10));
    }
    return effort;
  }

  std::atomic<bool> warm_{false};     // a first call has run, on a handler thread
  std::atomic<bool> demoted_{false};  // for good: the handler threads run it
  std::atomic<unsigned> running_{0};  // on the event loops now
  std::atomic<int64_t> lastStart_{0}; // of the latest run there, in Clock ticks
  std::atomic<unsigned> sleeps_{0};   // runs asleep long, since firstSleep_
  std::atomic<int64_t> firstSleep_{0};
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
