#include "quick_calls.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quor::host {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using Clock = InlineKind::Clock;

// A warmed kind whose runs the test measures, and its log lines.
struct Kind {
  Kind() {
    kind.name = "QUOR.Test get";
    kind.log = [this](const std::string& line) { lines.push_back(line); };
    kind.RanOnThread(now, microseconds(50));  // the warming call
  }
  // Runs of `took` each, one after the other, on an event loop.
  void Inline(Clock::duration took, int times = 1) {
    for (int i = 0; i < times; ++i, now += took + microseconds(10)) kind.RanInline(now, took);
  }
  void OnThread(Clock::duration took, int times = 1) {
    for (int i = 0; i < times; ++i) kind.RanOnThread(now += took + microseconds(10), took);
  }
  InlineKind kind;
  Clock::time_point now = Clock::time_point(std::chrono::hours(1));
  std::vector<std::string> lines;
};

// Slow runs on the event loops: only several in a row, or one far too long,
// are the kind's own doing.
TEST(QuickCallsTest, SeveralSlowRunsInARowOrOneFarTooLongSendAKindToTheThreads) {
  const auto slow = kInlineBound + microseconds(1);
  struct Case {
    const char* name;
    std::vector<Clock::duration> runs;
    bool inlineAfter;
  };
  const std::vector<Case> cases = {
      {"quick runs", {microseconds(40), kInlineBound, microseconds(30)}, true},
      {"a lone slow run among quick ones", {microseconds(40), milliseconds(6), microseconds(40)}, true},
      {"slow runs short of the count in a row, twice", {slow, slow, microseconds(40), slow, slow}, true},
      {"as many slow runs in a row as the count", {microseconds(40), slow, slow, slow}, false},
      {"one run past the limit", {kInlineRunLimit + microseconds(1)}, false},
  };
  for (const Case& c : cases) {
    Kind k;
    ASSERT_TRUE(k.kind.RunsInline()) << c.name;
    for (const Clock::duration took : c.runs) k.Inline(took);
    EXPECT_EQ(c.inlineAfter, k.kind.RunsInline()) << c.name;
    EXPECT_EQ(c.inlineAfter ? 0u : 1u, k.lines.size()) << c.name;
  }
}

TEST(QuickCallsTest, AKindReturnsToTheLoopsAfterAQuietPeriodOfQuickRuns) {
  Kind k;
  k.Inline(kInlineBound * 2, kSlowRunsInARow);
  ASSERT_FALSE(k.kind.RunsInline());
  ASSERT_EQ(1u, k.lines.size());
  EXPECT_NE(std::string::npos, k.lines[0].find("QUOR.Test get took 4.0 ms on an event loop (3 slow in a row)")) << k.lines[0];
  EXPECT_NE(std::string::npos, k.lines[0].find("for at least 10 s")) << k.lines[0];

  k.OnThread(microseconds(40), 5);
  EXPECT_FALSE(k.kind.RunsInline()) << "before the quiet period ends";
  // Slow in a row on the threads: the quiet period starts again. Runs past
  // half the bound count as slow there, so that a kind near the bound stays.
  k.now += kQuietPeriod - milliseconds(1);
  k.OnThread(kInlineBound / 2 + microseconds(1), kSlowRunsInARow);
  k.OnThread(microseconds(40), 5);
  EXPECT_FALSE(k.kind.RunsInline()) << "its quiet period began again";
  k.now += kQuietPeriod;
  k.OnThread(microseconds(40));
  EXPECT_TRUE(k.kind.RunsInline());
  ASSERT_EQ(2u, k.lines.size());
  EXPECT_NE(std::string::npos, k.lines[1].find("QUOR.Test get were quick on the handler threads for 10 s: the event loops run"))
      << k.lines[1];
}

TEST(QuickCallsTest, AKindSentBackSoonAfterItsReturnWaitsTwiceAsLong) {
  Kind k;
  const auto demote = [&] { k.Inline(kInlineRunLimit * 2); };
  const auto quietFor = [&](Clock::duration period) {
    k.OnThread(microseconds(40), kSlowRunsInARow);
    k.now += period - milliseconds(100);
    k.OnThread(microseconds(40));
    if (k.kind.RunsInline()) return false;
    k.now += milliseconds(100);
    k.OnThread(microseconds(40));
    return k.kind.RunsInline();
  };
  demote();
  EXPECT_TRUE(quietFor(kQuietPeriod));
  demote();
  EXPECT_TRUE(quietFor(2 * kQuietPeriod));
  demote();
  EXPECT_TRUE(quietFor(4 * kQuietPeriod));
  demote();
  EXPECT_TRUE(quietFor(8 * kQuietPeriod));
  demote();
  EXPECT_TRUE(quietFor(8 * kQuietPeriod)) << "no more than 8 times";
  // Long after its last return, the next demotion is forgiven its history.
  k.now += 40 * kQuietPeriod;
  demote();
  EXPECT_TRUE(quietFor(kQuietPeriod));
}

}  // namespace
}  // namespace quor::host
