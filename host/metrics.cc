/*
 * Counts answers by status and code in a fixed table of atomic slots and renders those counts,
 * with the load figures, as Prometheus text. MetricsText reads the table through ForEach while
 * Count may still be adding to it, so the figures of one scrape can be a few answers apart.
 * Refusals have no counter of their own: MetricsText derives them from the answer counts through
 * RefusalReason.
 */
#include "metrics.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <map>

#include "host_code.h"

namespace quor::host {

void AnswerCounts::Count(unsigned httpStatus, int code) {
  // Status 200 with code 0 packs to 200 << 32 | 1. The added one keeps status 0 with code 0 from
  // looking like a free slot; ForEach takes it off again.
  const uint64_t key = static_cast<uint64_t>(httpStatus) << 32 | static_cast<uint32_t>(code + 1);
  // The pair's home slot, then the next ones: each slot, once claimed,
  // keeps its pair, so a pair is found where it was first counted.
  const size_t home = static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> 56) % kSlots;
  for (size_t i = 0; i < kSlots; ++i) {
    Slot& slot = slots_[(home + i) % kSlots];
    uint64_t held = slot.key.load(std::memory_order_acquire);
    // If another thread claims the slot first, the failed exchange loads that thread's key into
    // held, so the same pair is still counted here.
    if (held == 0 && slot.key.compare_exchange_strong(held, key, std::memory_order_acq_rel)) held = key;
    if (held == key) {
      slot.count.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
  // Every slot holds another pair. Slots are not freed, so a pair that ends here once ends here
  // each time.
  overflow_.fetch_add(1, std::memory_order_relaxed);
}

const char* RefusalReason(int code) {
  switch (code) {
    case kHostUnauthorized: return "credential";
    case kHostSignInThrottled: return "throttled";
    case kHostBusy: return "busy";
    case kHostForbidden:
    case kHostCallerRefused: return "forbidden";
    // Codes from 4000 up give null, so MetricsText counts no refusal for them.
    default: return code >= kHostUnknownError && code < 4000 ? "other" : nullptr;
  }
}

namespace {

void Append(std::string* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Append(std::string* out, const char* format, ...) {
  char line[256];
  va_list args;
  va_start(args, format);
  const int length = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  // vsnprintf returns the uncut length: a 300-byte line gives 300 though the buffer holds 255 of
  // its bytes, so the cap keeps append inside the buffer. Such a line loses its end, newline
  // included.
  if (length > 0) out->append(line, std::min<size_t>(static_cast<size_t>(length), sizeof line - 1));
}

void Family(std::string* out, const char* name, const char* type, const char* help) {
  Append(out, "# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

}  // namespace

std::string MetricsText(const AnswerCounts& counts, const LoadFigures& load) {
  std::string out;
  // Sorted, so that successive scrapes list the same series in one order.
  std::map<std::pair<unsigned, int>, uint64_t> answers;
  // Starting each reason at zero lists its series before the first such refusal. The keys must
  // match RefusalReason's strings, or a reason would show up as an extra series.
  std::map<std::string, uint64_t> refusals = {
      {"busy", 0}, {"credential", 0}, {"forbidden", 0}, {"other", 0}, {"throttled", 0}};
  counts.ForEach([&](const AnswerCounts::Pair& pair) {
    answers[{pair.httpStatus, pair.code}] += pair.count;
    if (const char* reason = RefusalReason(pair.code)) refusals[reason] += pair.count;
  });
  Family(&out, "quor_webapi_answers_total", "counter",
         "Answers by HTTP status and code (0 success, below 4000 the host's, else the module's).");
  // Until an answer is counted, this family has its header lines and no samples.
  for (const auto& [pair, count] : answers)
    Append(&out, "quor_webapi_answers_total{status=\"%u\",code=\"%d\"} %" PRIu64 "\n", pair.first, pair.second,
           count);
  Family(&out, "quor_webapi_answers_uncounted_total", "counter",
         "Answers of more distinct status and code pairs than the counts keep.");
  Append(&out, "quor_webapi_answers_uncounted_total %" PRIu64 "\n", counts.overflow());
  Family(&out, "quor_webapi_refusals_total", "counter", "Requests the host refused, by reason.");
  for (const auto& [reason, count] : refusals)
    Append(&out, "quor_webapi_refusals_total{reason=\"%s\"} %" PRIu64 "\n", reason.c_str(), count);
  Family(&out, "quor_webapi_delayed_refusals_total", "counter",
         "Refusals of wrong tokens and passwords held back by the throttle before their answer.");
  Append(&out, "quor_webapi_delayed_refusals_total %" PRIu64 "\n", counts.delayed());
  Family(&out, "quor_webapi_handler_threads", "gauge", "Handler threads.");
  Append(&out, "quor_webapi_handler_threads %u\n", load.threads);
  Family(&out, "quor_webapi_handler_running", "gauge", "Handler threads running a call.");
  Append(&out, "quor_webapi_handler_running %u\n", load.running);
  Family(&out, "quor_webapi_handler_queued", "gauge", "Calls waiting for a handler thread.");
  Append(&out, "quor_webapi_handler_queued %zu\n", load.queued);
  Family(&out, "quor_webapi_connections", "gauge", "Open connections, on every listener.");
  Append(&out, "quor_webapi_connections %zu\n", load.connections);
  return out;
}

}  // namespace quor::host
