#include "worker_pool.h"

#include <syslog.h>

#include <system_error>
#include <utility>

namespace quor::host {

WorkerPool::Ticket::Ticket(Ticket&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)), node_(std::move(other.node_)) {}

WorkerPool::Ticket& WorkerPool::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    Release();
    pool_ = std::exchange(other.pool_, nullptr);
    node_ = std::move(other.node_);
  }
  return *this;
}

WorkerPool::Ticket::~Ticket() { Release(); }

void WorkerPool::Ticket::Release() noexcept {
  if (!pool_) return;
  {
    // Notified under the lock: once it is released a stopping pool may end.
    std::lock_guard<std::mutex> lock(pool_->mutex_);
    --pool_->pending_;
    pool_->work_.notify_all();
  }
  pool_ = nullptr;
  node_.clear();
}

WorkerPool::WorkerPool(size_t maxWorkers, size_t keepWorkers, std::chrono::milliseconds idleTimeout)
    : maxWorkers_(maxWorkers ? maxWorkers : 1), keepWorkers_(keepWorkers), idleTimeout_(idleTimeout) {
  // A leaving thread records itself without allocating.
  finished_.reserve(maxWorkers_);
}

WorkerPool::~WorkerPool() { Stop(); }

WorkerPool::Ticket WorkerPool::Reserve(Job job) {
  Ticket ticket;
  ticket.node_.push_back(std::move(job));
  std::lock_guard<std::mutex> lock(mutex_);
  JoinFinished();
  if (stopping_) return Ticket();
  // Every job waiting for a thread has an idle one of its own, so none waits
  // behind a job that blocks, until the cap.
  if (idle_ <= pending_ && workers_ < maxWorkers_) {
    std::list<std::thread> slot(1);
    try {
      slot.front() = std::thread(&WorkerPool::Work, this, slot.begin());
      threads_.splice(threads_.end(), slot);
      ++workers_;
      ++idle_;
    } catch (const std::system_error& e) {
      syslog(LOG_WARNING, "cannot start a worker thread: %s", e.what());
      if (workers_ == 0) return Ticket();
    }
  }
  ++pending_;
  ticket.pool_ = this;
  return ticket;
}

void WorkerPool::Commit(Ticket ticket) noexcept {
  if (!ticket.pool_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  queue_.splice(queue_.end(), ticket.node_);
  ticket.pool_ = nullptr;  // still pending, now as a queued job
  work_.notify_one();
}

void WorkerPool::Work(Thread self) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (!queue_.empty()) {
      std::list<Job> job;
      job.splice(job.begin(), queue_, queue_.begin());
      --pending_;
      --idle_;
      lock.unlock();
      try {
        job.front()();
      } catch (...) {
        syslog(LOG_ERR, "a worker job failed inside the host");
      }
      job.clear();
      lock.lock();
      ++idle_;
      continue;
    }
    if (stopping_ && pending_ == 0) break;
    // Leaving keeps an idle thread for each reserved job.
    if (work_.wait_for(lock, idleTimeout_) == std::cv_status::timeout && queue_.empty() && !stopping_ &&
        idle_ > pending_ && workers_ > keepWorkers_)
      break;
  }
  --idle_;
  --workers_;
  finished_.push_back(self);
  gone_.notify_all();
}

// Called with mutex_ held. A thread is listed only after it last touched the
// pool, so joining it here waits for nothing but its return.
void WorkerPool::JoinFinished() {
  for (Thread thread : finished_) {
    thread->join();
    threads_.erase(thread);
  }
  finished_.clear();
}

void WorkerPool::Stop() {
  std::unique_lock<std::mutex> lock(mutex_);
  stopping_ = true;
  work_.notify_all();
  gone_.wait(lock, [this] { return workers_ == 0; });
  JoinFinished();
}

size_t WorkerPool::workers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return workers_;
}

size_t WorkerPool::idle() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return idle_;
}

size_t WorkerPool::queued() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.size();
}

}  // namespace quor::host
