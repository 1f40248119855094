#include "handler_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "held_jobs.h"

namespace quor::host {
namespace {

// Jobs from several event loops at once, of more addresses and kinds than
// the pool has threads: every one runs, none is lost between a spinning
// thread and a sleeping one, and no address or kind ever runs more than its
// budget at a time.
TEST(HandlerPoolTest, EveryJobRunsOnceWithinItsBudgets) {
  constexpr unsigned kThreads = 4, kLoops = 4, kJobsEach = 500, kAddresses = 9, kKinds = 7;
  HandlerPool pool(kThreads, std::chrono::seconds(60));
  ASSERT_EQ(pool.budget(), kThreads / 2);
  std::atomic<unsigned> byAddress[kAddresses] = {}, byKind[kKinds] = {};
  std::atomic<unsigned> overBudget{0}, refused{0};
  std::mutex mutex;
  std::condition_variable done;
  unsigned ran = 0;
  auto submit = [&](unsigned loop) {
    for (unsigned i = 0; i < kJobsEach; ++i) {
      const unsigned a = (loop * kJobsEach + i) % kAddresses, k = (loop + i) % kKinds;
      HandlerPool::Job job;
      job.address = "192.0.2." + std::to_string(a);
      job.kind = "Some.Api method_with_a_long_name_" + std::to_string(k);
      job.run = [&, a, k] {
        const unsigned address = ++byAddress[a], kind = ++byKind[k];
        if (address > kThreads / 2 || kind > kThreads / 2) ++overBudget;
        std::this_thread::yield();
        --byAddress[a];
        --byKind[k];
        std::lock_guard<std::mutex> lock(mutex);
        ++ran;
        done.notify_all();
      };
      job.refuse = [&](bool) { ++refused; };
      pool.Submit(std::move(job));
      // Now and then a pause, so that threads go to sleep and are woken.
      if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  };
  std::vector<std::thread> loops;
  for (unsigned loop = 0; loop < kLoops; ++loop) loops.emplace_back(submit, loop);
  for (std::thread& loop : loops) loop.join();
  std::unique_lock<std::mutex> lock(mutex);
  EXPECT_TRUE(done.wait_for(lock, std::chrono::seconds(60), [&] { return ran == kLoops * kJobsEach; }))
      << ran << " of " << kLoops * kJobsEach << " jobs ran";
  EXPECT_EQ(overBudget.load(), 0u);
  EXPECT_EQ(refused.load(), 0u);
}

// A queued job whose connection gave its place is refused at once, as
// displaced, and never runs; one that has begun is not touched.
TEST(HandlerPoolTest, ACancelledJobIsRefusedAtOnceAndNeverRuns) {
  HandlerPool pool(2, std::chrono::seconds(60));  // one job of an address or kind at a time
  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;
  std::vector<int> ran, refused(3, -1);  // -1: not refused, else whether displaced
  unsigned running = 0;
  auto submit = [&](uint64_t id, const char* address) {
    HandlerPool::Job job;
    job.id = id;
    job.address = address;
    job.kind = "some kind";
    job.run = [&, id] {
      std::unique_lock<std::mutex> lock(mutex);
      ++running;
      changed.notify_all();
      changed.wait(lock, [&] { return release; });
      ran.push_back(static_cast<int>(id));
      changed.notify_all();
    };
    job.refuse = [&refused, id](bool displaced) { refused[id] = displaced; };
    pool.Submit(std::move(job));
  };
  submit(1, "192.0.2.1");
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return running == 1; }));
  }
  submit(2, "192.0.2.2");  // over the kind's budget: it waits
  pool.Cancel(1);          // under way
  pool.Cancel(2);
  pool.Cancel(7);          // no such job
  EXPECT_EQ((std::vector<int>{-1, -1, 1}), refused);
  {
    std::unique_lock<std::mutex> lock(mutex);
    release = true;
    changed.notify_all();
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return !ran.empty(); }));
  }
  pool.Stop();
  EXPECT_EQ(std::vector<int>{1}, ran);
  EXPECT_EQ((std::vector<int>{-1, -1, 1}), refused);
}

// The load the watchdog and the counters read: the pool counts as full only
// while every thread holds a job, from the last job's start on, and is not
// full again once one ends.
TEST(HandlerPoolTest, CurrentLoadSaysWhenEveryThreadIsHeld) {
  HandlerPool pool(2, std::chrono::seconds(60));
  test::HeldJobs jobs(pool);
  auto submit = [&](const std::string& address) { jobs.Submit(address, "kind " + address); };
  EXPECT_FALSE(pool.CurrentLoad().fullSince);
  const auto before = std::chrono::steady_clock::now();
  submit("192.0.2.1");
  submit("192.0.2.2");
  submit("192.0.2.3");  // waits: both threads are held
  jobs.AwaitStarted(2);
  const HandlerPool::Load full = pool.CurrentLoad();
  EXPECT_EQ(2u, full.running);
  EXPECT_EQ(2u, full.threads);
  EXPECT_EQ(1u, full.queued);
  ASSERT_TRUE(full.fullSince);
  EXPECT_GE(*full.fullSince, before);
  jobs.ReleaseAll();
  pool.Stop();
  const HandlerPool::Load idle = pool.CurrentLoad();
  EXPECT_EQ(0u, idle.running);
  EXPECT_EQ(0u, idle.queued);
  EXPECT_FALSE(idle.fullSince);
}

}  // namespace
}  // namespace quor::host
