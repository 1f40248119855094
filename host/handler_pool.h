// The threads that run handlers, and the budgets that share them.
#ifndef QUOR_HOST_HANDLER_POOL_H
#define QUOR_HOST_HANDLER_POOL_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quor::host {

/// A bounded set of threads running whole requests. Of `threads`, one
/// client address and one kind of call (a method, say) may each hold at most
/// `threads / 2` (at least one) at a time, so that neither a flood from one
/// address nor a kind that blocks for seconds can take them all: a job over
/// either budget waits, and others pass it. A job that waits longer than
/// `maxWait` is refused instead of run; so is one whose connection gave its
/// place while it waited (Cancel).
class HandlerPool {
 public:
  struct Job {
    std::string address;
    std::string kind;
    uint64_t id = 0;               ///< its connection's, for Cancel
    std::function<void()> run;     ///< on a pool thread
    /// Instead of run, on any thread: past maxWait or when stopped, or
    /// (`displaced`) cancelled.
    std::function<void(bool displaced)> refuse;
  };

  HandlerPool(unsigned threads, std::chrono::milliseconds maxWait);
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;
  ~HandlerPool();  ///< Stop()

  /// Queues a job; never blocks. Once Stop has begun, refuses it at once.
  void Submit(Job job);

  /// The queued job of the connection `id`, which gave its place, is
  /// refused now (displaced) and never runs; nothing when it has begun.
  void Cancel(uint64_t id);

  /// Refuses the jobs that have waited past maxWait.
  void Expire(std::chrono::steady_clock::time_point now);

  /// Runs what is queued, then joins the threads. Safe to call twice.
  void Stop();

  unsigned budget() const { return budget_; }

  struct Load {
    size_t queued = 0;   ///< jobs waiting for a thread
    unsigned running = 0;
    unsigned threads = 0;
    /// With every thread running a job: when the last job began or ended,
    /// from which on the pool has taken nothing new. Unset while a thread is
    /// free.
    std::optional<std::chrono::steady_clock::time_point> fullSince;
    /// When the pool, full, begins to owe progress: once even the newest
    /// of its jobs has run for `longestCall`, the longest a call may
    /// legitimately hold a thread. Until then every thread may be in a call
    /// that waits for its programs, which a client can cause at will.
    std::optional<std::chrono::steady_clock::time_point> OwedSince(
        std::chrono::steady_clock::duration longestCall) const {
      if (!fullSince) return std::nullopt;
      return *fullSince + longestCall;
    }
  };
  Load CurrentLoad();

 private:
  struct Queued {
    Job job;
    std::chrono::steady_clock::time_point since;
  };
  // Running jobs per address or kind. At most one slot per thread is in use,
  // so a slot's string keeps its room and counting allocates nothing, under
  // the lock every thread and event loop shares.
  struct Slot {
    std::string key;
    unsigned running = 0;
  };
  unsigned Running(const std::vector<Slot>& slots, const std::string& key) const;
  static Slot* Hold(std::vector<Slot>& slots, const std::string& key);
  void Work();
  // The first queued job within both budgets; lock held.
  bool Take(Queued* out);
  // Watches for a job, without the lock, for a moment before sleeping;
  // lock held on entry and on return.
  void Spin(std::unique_lock<std::mutex>& lock);

  const unsigned budget_;
  const unsigned threadCount_;
  const std::chrono::milliseconds maxWait_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Queued> queue_;
  std::vector<Slot> byAddress_, byKind_;
  bool stopping_ = false;
  // Threads in Spin (written under the lock), and the queue's length, which
  // they watch without it.
  unsigned spinning_ = 0;
  std::atomic<size_t> queued_{0};
  unsigned running_ = 0;  // under the lock, as is:
  std::chrono::steady_clock::time_point lastChange_;
  std::vector<std::thread> threads_;
};

}  // namespace quor::host

#endif  // QUOR_HOST_HANDLER_POOL_H
