#include "worker_pool.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace quor::host {
namespace {

using namespace std::chrono_literals;

// Jobs that report their start and block until the test opens the gate.
class Jobs {
 public:
  WorkerPool::Job Blocking() {
    return [this] {
      std::unique_lock<std::mutex> lock(mutex_);
      ++started_;
      changed_.notify_all();
      changed_.wait(lock, [this] { return open_; });
      ++finished_;
      changed_.notify_all();
    };
  }

  // Waits, within a bound only a hung test reaches, until `n` jobs started.
  bool AwaitStarted(int n) { return Await([&] { return started_ >= n; }); }
  bool AwaitFinished(int n) { return Await([&] { return finished_ >= n; }); }

  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  int started() {
    std::lock_guard<std::mutex> lock(mutex_);
    return started_;
  }

 private:
  template <typename Predicate>
  bool Await(Predicate predicate) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 10s, predicate);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  int started_ = 0, finished_ = 0;
  bool open_ = false;
};

void Hand(WorkerPool& pool, WorkerPool::Job job) {
  WorkerPool::Ticket ticket = pool.Reserve(std::move(job));
  ASSERT_TRUE(ticket);
  pool.Commit(std::move(ticket));
}

template <typename Predicate>
bool Eventually(Predicate predicate) {
  for (int i = 0; i < 5000; ++i) {
    if (predicate()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

TEST(WorkerPoolTest, StartsAThreadForEveryJobThatWouldWaitUpToTheCap) {
  struct Case {
    size_t cap;
    int jobs;
    int runningAtOnce;
  };
  for (const Case& c : {Case{8, 5, 5}, Case{2, 5, 2}, Case{1, 2, 1}}) {
    Jobs jobs;
    WorkerPool pool(c.cap, 0, 10s);
    for (int i = 0; i < c.jobs; ++i) Hand(pool, jobs.Blocking());
    ASSERT_TRUE(jobs.AwaitStarted(c.runningAtOnce)) << c.cap;
    EXPECT_EQ(static_cast<size_t>(c.runningAtOnce), pool.workers()) << c.cap;
    // The rest wait for a thread, none of them started.
    EXPECT_EQ(static_cast<size_t>(c.jobs - c.runningAtOnce), pool.queued()) << c.cap;
    EXPECT_EQ(c.runningAtOnce, jobs.started()) << c.cap;
    jobs.Open();
    EXPECT_TRUE(jobs.AwaitFinished(c.jobs)) << c.cap;
  }
}

TEST(WorkerPoolTest, ReusesAnIdleThreadAndLetsSurplusThreadsGo) {
  Jobs jobs;
  WorkerPool pool(8, 1, 1ms);
  for (int i = 0; i < 3; ++i) Hand(pool, jobs.Blocking());
  ASSERT_TRUE(jobs.AwaitStarted(3));
  EXPECT_EQ(3u, pool.workers());
  jobs.Open();
  ASSERT_TRUE(jobs.AwaitFinished(3));
  EXPECT_TRUE(Eventually([&] { return pool.workers() == 1; })) << pool.workers();

  // The thread kept runs the next jobs one after the other.
  std::promise<std::thread::id> first, second;
  Hand(pool, [&] { first.set_value(std::this_thread::get_id()); });
  const std::thread::id id = first.get_future().get();
  // Back to waiting, or the pool rightly starts a thread for a job that
  // would wait for it to finish.
  ASSERT_TRUE(Eventually([&] { return pool.idle() == 1; })) << pool.idle();
  Hand(pool, [&] { second.set_value(std::this_thread::get_id()); });
  EXPECT_EQ(id, second.get_future().get());
}

TEST(WorkerPoolTest, StopRunsEveryJobHandedOverAndRefusesLaterOnes) {
  Jobs jobs;
  std::atomic<int> ran{0};
  WorkerPool pool(1, 0, 10s);
  Hand(pool, jobs.Blocking());
  Hand(pool, [&] { ++ran; });  // queued behind the blocked one
  ASSERT_TRUE(jobs.AwaitStarted(1));
  WorkerPool::Ticket reserved = pool.Reserve([&] { ++ran; });
  ASSERT_TRUE(reserved);
  WorkerPool::Ticket dropped = pool.Reserve([] { ADD_FAILURE() << "a dropped job ran"; });
  ASSERT_TRUE(dropped);

  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    pool.Stop();
    stopped = true;
  });
  // Stopping has begun once a new job is refused.
  EXPECT_TRUE(Eventually([&] { return !pool.Reserve([] {}); }));
  dropped = WorkerPool::Ticket();
  // Committed during the stop, a reserved job still runs.
  pool.Commit(std::move(reserved));
  EXPECT_FALSE(stopped);
  jobs.Open();
  stopper.join();
  EXPECT_TRUE(jobs.AwaitFinished(1));
  EXPECT_EQ(2, ran);
  EXPECT_EQ(0u, pool.workers());
  EXPECT_FALSE(pool.Reserve([] {}));
  pool.Stop();  // twice is harmless
}

}  // namespace
}  // namespace quor::host
