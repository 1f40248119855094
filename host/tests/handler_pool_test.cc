#include "handler_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quor::host {
namespace {

// Jobs from several event loops at once, of more addresses and kinds than
// the pool has threads: every one runs, none is lost between a spinning
// thread and a sleeping one, and no address or kind ever runs more than its
// budget at a time.
TEST(HandlerPoolTest, EveryJobRunsOnceWithinItsBudgets) {
  constexpr unsigned kThreads = 4, kLoops = 4, kJobsEach = 500, kAddresses = 9, kKinds = 7;
  HandlerPool pool(kThreads, std::chrono::seconds(60), HandlerPool::Waiting::kUnbounded);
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
      job.refuse = [&] { ++refused; };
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

// Past the waiting budget of its address or its kind (as many waiting as
// may run), a job is refused at once, before it holds its client's place
// for a second; one of another address and kind still runs.
TEST(HandlerPoolTest, AJobPastItsWaitingBudgetIsRefusedAtOnce) {
  for (const bool byKind : {true, false}) {
    SCOPED_TRACE(byKind ? "a busy kind" : "a busy address");
    HandlerPool pool(4, std::chrono::seconds(60));  // 2 of an address or kind run, 2 wait
    std::mutex mutex;
    std::condition_variable changed;
    bool release = false;
    unsigned running = 0, ran = 0;
    std::vector<int> refused(6, 0);
    auto submit = [&](int i) {
      HandlerPool::Job job;
      // Jobs 0 to 4 share the busy address or kind, job 5 neither.
      job.address = i == 5 ? "198.51.100.1" : byKind ? "192.0.2." + std::to_string(i) : "192.0.2.1";
      job.kind = i == 5 ? "other" : byKind ? "busy" : "kind " + std::to_string(i);
      job.run = [&] {
        std::unique_lock<std::mutex> lock(mutex);
        ++running;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
        ++ran;
        changed.notify_all();
      };
      job.refuse = [&refused, i] { refused[i] = 1; };
      pool.Submit(std::move(job));
    };
    auto await = [&](auto done) {
      std::unique_lock<std::mutex> lock(mutex);
      return changed.wait_for(lock, std::chrono::seconds(60), done);
    };
    submit(0);
    submit(1);
    ASSERT_TRUE(await([&] { return running == 2; }));
    for (int i : {2, 3, 4}) submit(i);
    EXPECT_EQ((std::vector<int>{0, 0, 0, 0, 1, 0}), refused) << "refused when submitted";
    submit(5);
    ASSERT_TRUE(await([&] { return running == 3; })) << "another address and kind did not run";
    {
      std::lock_guard<std::mutex> lock(mutex);
      release = true;
      changed.notify_all();
    }
    EXPECT_TRUE(await([&] { return ran == 5; })) << ran;
    EXPECT_EQ((std::vector<int>{0, 0, 0, 0, 1, 0}), refused);
  }
}

}  // namespace
}  // namespace quor::host
