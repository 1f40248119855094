// The host's counters, and the health and metrics answers that show them.
#ifndef QUOR_HOST_METRICS_H
#define QUOR_HOST_METRICS_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace quor::host {

/// Paths of the two answers: health needs no credential and tells whether
/// the host serves, nothing else; metrics needs one, like any call.
inline constexpr const char* kHealthPath = "/webapi/health";
inline constexpr const char* kMetricsPath = "/webapi/metrics";
/// The Prometheus text format's content type.
inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

/// Answers counted by HTTP status and code. Counting is lock-free and never
/// allocates, so that it costs an event loop no wait: a fixed table of
/// slots, each claimed once for one (status, code) pair; the pairs past its
/// size (a module's codes are its own, so they are not known beforehand)
/// share one overflow count.
class AnswerCounts {
 public:
  static constexpr size_t kSlots = 256;

  void Count(unsigned httpStatus, int code);
  void Delayed() { delayed_.fetch_add(1, std::memory_order_relaxed); }

  /// What the table holds now, in slot order (a scrape reads it while
  /// counting goes on: each figure is one that held at some moment).
  struct Pair {
    unsigned httpStatus;
    int code;
    uint64_t count;
  };
  template <typename F>
  void ForEach(F f) const {
    for (const Slot& slot : slots_) {
      const uint64_t key = slot.key.load(std::memory_order_acquire);
      if (key) f(Pair{static_cast<unsigned>(key >> 32), static_cast<int>(static_cast<uint32_t>(key) - 1),
                      slot.count.load(std::memory_order_relaxed)});
    }
  }
  uint64_t overflow() const { return overflow_.load(std::memory_order_relaxed); }
  uint64_t delayed() const { return delayed_.load(std::memory_order_relaxed); }

 private:
  struct Slot {
    std::atomic<uint64_t> key{0};  // status << 32 | (code + 1); 0: free
    std::atomic<uint64_t> count{0};
  };
  Slot slots_[kSlots];
  std::atomic<uint64_t> overflow_{0}, delayed_{0};
};

/// What a scrape shows beside the counts: the handler threads' and the
/// connections' figures of the moment.
struct LoadFigures {
  unsigned threads = 0, running = 0;
  size_t queued = 0;
  size_t connections = 0;
};

/// The metrics answer's body in the Prometheus text format.
std::string MetricsText(const AnswerCounts& counts, const LoadFigures& load);

/// Which refusal a host code is, for quor_webapi_refusals_total: "credential",
/// "throttled", "busy", "forbidden", "other"; null for an answer that is no
/// refusal of the host's (a success, or a module's own error).
const char* RefusalReason(int code);

}  // namespace quor::host

#endif  // QUOR_HOST_METRICS_H
