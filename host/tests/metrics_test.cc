#include "metrics.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <utility>
#include <vector>

namespace quor::host {
namespace {

std::map<std::pair<unsigned, int>, uint64_t> Counted(const AnswerCounts& counts) {
  std::map<std::pair<unsigned, int>, uint64_t> got;
  counts.ForEach([&](const AnswerCounts::Pair& pair) { got[{pair.httpStatus, pair.code}] += pair.count; });
  return got;
}

// Event loops and handler threads count at once: each pair ends in one
// slot with every count, and past the table's size the overflow takes the
// rest, none lost.
TEST(MetricsTest, CountsEveryAnswerOnceAndOverflowsPastTheTable) {
  AnswerCounts counts;
  const std::vector<std::pair<unsigned, int>> pairs = {{200, 0}, {200, 4302}, {401, 119}, {503, 120},
                                                       {404, 109}, {200, -1}, {429, 121}};
  constexpr unsigned kThreads = 4, kRounds = 2000;
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (unsigned i = 0; i < kRounds; ++i)
        for (const auto& [status, code] : pairs) counts.Count(status, code);
    });
  for (std::thread& thread : threads) thread.join();
  std::map<std::pair<unsigned, int>, uint64_t> want;
  for (const auto& pair : pairs) want[pair] = kThreads * kRounds;
  EXPECT_EQ(want, Counted(counts));
  EXPECT_EQ(0u, counts.overflow());

  // A module with more codes than the table has slots.
  for (int code = 5000; code < 5000 + static_cast<int>(AnswerCounts::kSlots); ++code) counts.Count(200, code);
  const auto all = Counted(counts);
  EXPECT_EQ(AnswerCounts::kSlots, all.size());
  EXPECT_EQ(pairs.size(), counts.overflow());
  EXPECT_EQ(kThreads * kRounds, all.at({401, 119}));
}

TEST(MetricsTest, TextHasEveryFamilyWithItsHelpAndType) {
  AnswerCounts counts;
  counts.Count(200, 0);
  counts.Count(200, 0);
  counts.Count(200, 4302);
  counts.Count(401, 119);
  counts.Count(429, 121);
  counts.Count(503, 120);
  counts.Count(405, 108);
  counts.Delayed();
  LoadFigures load;
  load.threads = 16;
  load.running = 2;
  load.queued = 1;
  load.connections = 5;
  EXPECT_EQ(
      "# HELP quor_webapi_answers_total Answers by HTTP status and code (0 success, below 4000 the host's, else "
      "the module's).\n"
      "# TYPE quor_webapi_answers_total counter\n"
      "quor_webapi_answers_total{status=\"200\",code=\"0\"} 2\n"
      "quor_webapi_answers_total{status=\"200\",code=\"4302\"} 1\n"
      "quor_webapi_answers_total{status=\"401\",code=\"119\"} 1\n"
      "quor_webapi_answers_total{status=\"405\",code=\"108\"} 1\n"
      "quor_webapi_answers_total{status=\"429\",code=\"121\"} 1\n"
      "quor_webapi_answers_total{status=\"503\",code=\"120\"} 1\n"
      "# HELP quor_webapi_answers_uncounted_total Answers of more distinct status and code pairs than the counts "
      "keep.\n"
      "# TYPE quor_webapi_answers_uncounted_total counter\n"
      "quor_webapi_answers_uncounted_total 0\n"
      "# HELP quor_webapi_refusals_total Requests the host refused, by reason.\n"
      "# TYPE quor_webapi_refusals_total counter\n"
      "quor_webapi_refusals_total{reason=\"busy\"} 1\n"
      "quor_webapi_refusals_total{reason=\"credential\"} 1\n"
      "quor_webapi_refusals_total{reason=\"forbidden\"} 0\n"
      "quor_webapi_refusals_total{reason=\"other\"} 1\n"
      "quor_webapi_refusals_total{reason=\"throttled\"} 1\n"
      "# HELP quor_webapi_delayed_refusals_total Refusals of wrong tokens and passwords held back by the throttle "
      "before their answer.\n"
      "# TYPE quor_webapi_delayed_refusals_total counter\n"
      "quor_webapi_delayed_refusals_total 1\n"
      "# HELP quor_webapi_handler_threads Handler threads.\n"
      "# TYPE quor_webapi_handler_threads gauge\n"
      "quor_webapi_handler_threads 16\n"
      "# HELP quor_webapi_handler_running Handler threads running a call.\n"
      "# TYPE quor_webapi_handler_running gauge\n"
      "quor_webapi_handler_running 2\n"
      "# HELP quor_webapi_handler_queued Calls waiting for a handler thread.\n"
      "# TYPE quor_webapi_handler_queued gauge\n"
      "quor_webapi_handler_queued 1\n"
      "# HELP quor_webapi_connections Open connections, on every listener.\n"
      "# TYPE quor_webapi_connections gauge\n"
      "quor_webapi_connections 5\n",
      MetricsText(counts, load));
}

}  // namespace
}  // namespace quor::host
