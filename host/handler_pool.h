// The threads that run handlers, and the budgets that share them.
#ifndef QUOR_HOST_HANDLER_POOL_H
#define QUOR_HOST_HANDLER_POOL_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quor::host {

/// A bounded set of threads running whole requests. Of `threads`, one
/// client address and one kind of call (a method, say) may each hold at most
/// `threads / 2` (at least one) at a time, so that neither a flood from one
/// address nor a kind that blocks for seconds can take them all: a job over
/// either budget waits, and others pass it. A job that waits longer than
/// `maxWait` is refused instead of run. And by default one address and one
/// kind may each have no more jobs waiting than its budget lets run: a job
/// past that is refused at once, so that a flood of slow calls never keeps
/// more requests waiting, each holding its client's place.
class HandlerPool {
 public:
  struct Job {
    std::string address;
    std::string kind;
    std::function<void()> run;     ///< on a pool thread
    std::function<void()> refuse;  ///< instead of run, past maxWait or when stopped; on any thread
  };

  /// How many jobs of one address or one kind may wait.
  enum class Waiting {
    kAsManyAsRun,  ///< its budget, besides those running
    kUnbounded,
  };

  HandlerPool(unsigned threads, std::chrono::milliseconds maxWait, Waiting waiting = Waiting::kAsManyAsRun);
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;
  ~HandlerPool();  ///< Stop()

  /// Queues a job; never blocks. Refuses it at once past the waiting
  /// budget of its address or its kind, or once Stop has begun.
  void Submit(Job job);

  /// Whether a job of `address` and `kind` would be queued now, within
  /// the waiting budgets, rather than refused.
  bool HasRoom(const std::string& address, const std::string& kind);

  /// Refuses the jobs that have waited past maxWait.
  void Expire(std::chrono::steady_clock::time_point now);

  /// Runs what is queued, then joins the threads. Safe to call twice.
  void Stop();

  unsigned budget() const { return budget_; }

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
  // Whether `address` or `kind` has its running and waiting budgets full;
  // lock held.
  bool Full(const std::string& address, const std::string& kind) const;
  static Slot* Hold(std::vector<Slot>& slots, const std::string& key);
  void Work();
  // The first queued job within both budgets; lock held.
  bool Take(Queued* out);
  // Watches for a job, without the lock, for a moment before sleeping;
  // lock held on entry and on return.
  void Spin(std::unique_lock<std::mutex>& lock);

  const unsigned budget_;
  const std::chrono::milliseconds maxWait_;
  const Waiting waiting_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Queued> queue_;
  std::vector<Slot> byAddress_, byKind_;
  bool stopping_ = false;
  // Threads in Spin (written under the lock), and the queue's length, which
  // they watch without it.
  unsigned spinning_ = 0;
  std::atomic<size_t> queued_{0};
  std::vector<std::thread> threads_;
};

}  // namespace quor::host

#endif  // QUOR_HOST_HANDLER_POOL_H
