// Threads that run handlers off the HTTP threads, so that a handler which
// blocks for seconds holds up only its own request.
#ifndef QUOR_HOST_WORKER_POOL_H
#define QUOR_HOST_WORKER_POOL_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace quor::host {

/// A pool that starts a thread whenever a job would otherwise wait, up to
/// `maxWorkers`, and lets a thread go after `idleTimeout` without work while
/// more than `keepWorkers` remain. Handing a job over is split in two so that
/// everything that can fail (allocation, starting a thread) happens in
/// Reserve, before the caller commits to the hand-over (a suspended
/// connection must be resumed by the job, so the job must surely run).
class WorkerPool {
 public:
  using Job = std::function<void()>;

  /// A job that has its place and, when one was needed, its thread.
  /// Dropping it uncommitted gives the place back.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept;
    Ticket& operator=(Ticket&& other) noexcept;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket();

    explicit operator bool() const { return pool_ != nullptr; }

   private:
    friend class WorkerPool;
    void Release() noexcept;

    WorkerPool* pool_ = nullptr;
    std::list<Job> node_;  // one element, spliced into the queue on commit
  };

  WorkerPool(size_t maxWorkers, size_t keepWorkers, std::chrono::milliseconds idleTimeout);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool();  ///< Stop

  /// Prepares `job`. An empty ticket when the pool is stopping or cannot get
  /// a thread at all; the caller then runs the job itself.
  Ticket Reserve(Job job);

  /// Queues the job; a free thread runs it. Cannot fail.
  void Commit(Ticket ticket) noexcept;

  /// Refuses new jobs, waits for every reserved, queued and running one to
  /// finish, and joins all threads. Safe to call twice.
  void Stop();

  size_t workers() const;  ///< threads alive now
  size_t queued() const;   ///< committed jobs no thread has taken yet
  size_t idle() const;     ///< threads alive and waiting for a job

 private:
  using Thread = std::list<std::thread>::iterator;
  void Work(Thread self);
  void JoinFinished();

  const size_t maxWorkers_;
  const size_t keepWorkers_;
  const std::chrono::milliseconds idleTimeout_;

  mutable std::mutex mutex_;
  std::condition_variable work_;  // a job was queued, or stopping
  std::condition_variable gone_;  // a thread ended
  std::list<Job> queue_;
  size_t workers_ = 0;  // threads that have not yet left Work
  size_t idle_ = 0;     // of those, the ones not running a job
  size_t pending_ = 0;  // reserved or queued, not yet taken
  bool stopping_ = false;
  std::list<std::thread> threads_;
  std::vector<Thread> finished_;  // left Work, not yet joined
};

}  // namespace quor::host

#endif  // QUOR_HOST_WORKER_POOL_H
