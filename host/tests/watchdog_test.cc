#include "watchdog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "handler_pool.h"
#include "held_jobs.h"

namespace quor::host {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

// The watchdog's own rule: a source stalls once it has owed progress for
// more than half the period.
constexpr auto kHalfPeriod = seconds(15);

// Every handler thread held by calls that wait (test_internet with the
// network down, a set whose programs run to their limit) is what any client
// can bring about: the pool owes nothing until even the newest call has run
// for the longest a call may, and stalls only half a period after that.
TEST(WatchdogTest, HandlerThreadsAllHeldStallOnlyPastTheLongestCall) {
  constexpr auto kLongestCall = seconds(600);
  HandlerPool pool(2, std::chrono::seconds(60));
  const ProgressSource source("the handler threads",
                              [&pool, kLongestCall] { return pool.CurrentLoad().OwedSince(kLongestCall); });
  test::HeldJobs jobs(pool);
  // Two kinds from two addresses: one kind or address alone gets half the
  // threads.
  for (const std::string kind : {"test_internet", "set"}) jobs.Submit("192.0.2." + kind, "QUOR.Core.Network " + kind);
  jobs.AwaitStarted(2);
  const auto full = pool.CurrentLoad().fullSince;
  ASSERT_TRUE(full);
  struct Case {
    Clock::duration after;  // since the pool became full
    bool stalled;
  } const cases[] = {
      {kHalfPeriod + seconds(5), false},  // the rule of every thread held alone would restart here
      {kLongestCall, false},
      {kLongestCall + kHalfPeriod - seconds(1), false},
      {kLongestCall + kHalfPeriod + seconds(1), true},
  };
  for (const Case& c : cases) {
    const auto stall = FindStall(*full + c.after, kHalfPeriod);
    EXPECT_EQ(c.stalled, stall.has_value()) << std::chrono::duration_cast<seconds>(c.after).count() << " s";
    if (stall) {
      EXPECT_EQ("the handler threads", stall->name);
    }
  }
  jobs.ReleaseAll();
  pool.Stop();
  // With a thread free again the pool owes nothing, however late.
  EXPECT_FALSE(FindStall(*full + kLongestCall * 10, kHalfPeriod));
}

// An event loop owes progress from the start of its callback to its end.
TEST(WatchdogTest, BusyLoopStallsHalfAPeriodIntoItsCallback) {
  const auto before = Clock::now();
  {
    const BusyScope busy("an event loop");
    const auto stall = FindStall(Clock::now() + kHalfPeriod + seconds(1), kHalfPeriod);
    ASSERT_TRUE(stall);
    EXPECT_EQ("an event loop", stall->name);
    EXPECT_FALSE(FindStall(before + kHalfPeriod, kHalfPeriod));
  }
  EXPECT_FALSE(FindStall(Clock::now() + kHalfPeriod * 100, kHalfPeriod));
}

}  // namespace
}  // namespace quor::host
