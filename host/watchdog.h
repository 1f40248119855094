// The service manager's watchdog: pinged only while every part of the host
// that must keep moving does.
#ifndef QUOR_HOST_WATCHDOG_H
#define QUOR_HOST_WATCHDOG_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace quor::host {

/// When a part began to owe progress (it is in a callback, it owes its next
/// tick, its threads are all held), or none while it owes nothing.
using OwedSince = std::optional<std::chrono::steady_clock::time_point>;

/// A part the watchdog watches while this lives: `owed` is asked under the
/// watchdog's lock and must not wait for anything that logs or reports.
class ProgressSource {
 public:
  ProgressSource(std::string name, std::function<OwedSince()> owed);
  ~ProgressSource();
  ProgressSource(const ProgressSource&) = delete;
  ProgressSource& operator=(const ProgressSource&) = delete;

  const std::string& name() const { return name_; }
  OwedSince Owed() const { return owed_(); }

 private:
  std::string name_;
  std::function<OwedSince()> owed_;
};

/// The calling thread's own mark, a source named `name` from its first use
/// to the thread's end.
class ThreadProgress {
 public:
  static ThreadProgress& Of(const char* name);
  /// Owes progress from `since` on (a loop's next round, say).
  void Owe(std::chrono::steady_clock::time_point since);
  void Clear();
  OwedSince Owed() const;

 private:
  std::atomic<int64_t> since_{0};  // nanoseconds of the steady clock; 0: none
};

/// While it lives, the calling thread (an event loop in a callback of the
/// HTTP layer) owes progress.
class BusyScope {
 public:
  explicit BusyScope(const char* name);
  ~BusyScope();
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;

 private:
  ThreadProgress& mark_;
};

/// The first source that has owed progress for longer than `limit` at
/// `now`, and for how long; none when every one keeps moving.
struct Stall {
  std::string name;
  std::chrono::steady_clock::duration owed;
};
std::optional<Stall> FindStall(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::duration limit);

/// Sends WATCHDOG=1 every quarter of `period` (the service manager's
/// WatchdogSec) while no source has owed progress for half of it. A stalled
/// one stops the pings: it is logged once, STATUS says which, and
/// WATCHDOG=trigger has the service manager act at once instead of at the
/// period's end. `status` is the STATUS text while all is well.
class Watchdog {
 public:
  Watchdog(std::chrono::microseconds period, std::string status);
  ~Watchdog();  ///< stops the pings
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  void Run();
  const std::chrono::microseconds period_;
  const std::string status_;
  std::mutex mutex_;
  std::condition_variable stop_;
  bool stopping_ = false;
  std::thread thread_;
};

/// With QUOR_WEBAPI_TEST_STALL=1 in the host's environment (which only
/// whoever starts the host sets: root, for the service), SIGUSR2 stops the
/// acceptor's loop until the next SIGUSR2: a stalled loop on demand, to
/// show the watchdog at work. Without it SIGUSR2 keeps its default action.
void InstallStallSwitch();
/// Holds the calling thread while the stall asked for lasts.
void StallWhileAsked();

}  // namespace quor::host

#endif  // QUOR_HOST_WATCHDOG_H
