// Jobs of a handler pool held on their threads until the test lets them go.
#ifndef QUOR_HOST_TESTS_HELD_JOBS_H
#define QUOR_HOST_TESTS_HELD_JOBS_H

#include <condition_variable>
#include <mutex>
#include <string>

#include "handler_pool.h"

namespace quor::host::test {

/// Declare it after the pool, so that a failed assertion releases the jobs
/// before the pool waits for them.
class HeldJobs {
 public:
  explicit HeldJobs(HandlerPool& pool) : pool_(pool) {}
  HeldJobs(const HeldJobs&) = delete;
  HeldJobs& operator=(const HeldJobs&) = delete;
  ~HeldJobs() { ReleaseAll(); }

  /// Queues a job that holds its thread until ReleaseAll.
  void Submit(const std::string& address, const std::string& kind) {
    HandlerPool::Job job;
    job.address = address;
    job.kind = kind;
    job.run = [this] {
      std::unique_lock<std::mutex> lock(mutex_);
      ++started_;
      changed_.notify_all();
      changed_.wait(lock, [this] { return released_; });
    };
    job.refuse = [](bool) {};
    pool_.Submit(std::move(job));
  }

  void AwaitStarted(unsigned count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return started_ >= count; });
  }

  void ReleaseAll() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }

 private:
  HandlerPool& pool_;
  std::mutex mutex_;
  std::condition_variable changed_;
  unsigned started_ = 0;
  bool released_ = false;
};

}  // namespace quor::host::test

#endif  // QUOR_HOST_TESTS_HELD_JOBS_H
