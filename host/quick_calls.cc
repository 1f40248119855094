#include "quick_calls.h"

#include <syslog.h>

#include <algorithm>
#include <cstdio>

#include "access_log.h"
#include "net_text.h"

namespace quor::host {

std::atomic<GuardClockFunction> guardClockForTests{nullptr};

void SetGuardClock(GuardClockFunction clock) { guardClockForTests.store(clock); }

namespace {

double Milliseconds(InlineKind::Clock::duration took) { return std::chrono::duration<double, std::milli>(took).count(); }

}  // namespace

void InlineKind::RanInline(Clock::time_point begun, Clock::duration took) {
  if (took <= kInlineBound) {
    // Read first: the loops share this line, and a write on every run would
    // move it between their cores.
    if (slowInARow_.load(std::memory_order_relaxed) != 0) slowInARow_.store(0, std::memory_order_relaxed);
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (demoted_.load()) return;  // a run begun before
  const unsigned inARow = slowInARow_.load() + 1;
  slowInARow_.store(inARow);
  if (inARow < kSlowRunsInARow && took <= kInlineRunLimit) return;
  const Clock::time_point now = begun + took;
  // Sent back soon after its return: its quick spell was no cure.
  if (returned_ && now - returnedAt_ < 4 * QuietPeriod())
    backoff_ = std::min(backoff_ + 1, 3u);
  else
    backoff_ = 0;
  demoted_.store(true);
  slowInARow_.store(0);
  quietSince_ = now;
  quickSince_ = 0;
  char line[256];
  snprintf(line, sizeof line,
           "calls of %s took %.1f ms on an event loop (%u slow in a row): handler threads run that kind for at least %lld s",
           name.c_str(), Milliseconds(took), inARow,
           static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(QuietPeriod()).count()));
  Log(line);
}

void InlineKind::RanOnThread(Clock::time_point ended, Clock::duration took) {
  if (!warm_.load(std::memory_order_relaxed)) warm_.store(true);
  if (!demoted_.load()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!demoted_.load()) return;
  // The bar back is lower than the one out, so that a kind near the bound
  // does not go to and fro.
  if (took > kInlineBound / 2) {
    const unsigned inARow = slowInARow_.load() + 1;
    slowInARow_.store(inARow);
    if (inARow >= kSlowRunsInARow) {
      quietSince_ = ended;
      quickSince_ = 0;
    }
    return;
  }
  slowInARow_.store(0);
  ++quickSince_;
  if (quickSince_ < kSlowRunsInARow || ended - quietSince_ < QuietPeriod()) return;
  demoted_.store(false);
  returned_ = true;
  returnedAt_ = ended;
  char line[256];
  snprintf(line, sizeof line, "calls of %s were quick on the handler threads for %lld s: the event loops run that kind again",
           name.c_str(),
           static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(ended - quietSince_).count()));
  Log(line);
}

void InlineKind::Log(const std::string& line) const {
  if (log)
    log(line);
  else
    LogHost(LOG_NOTICE, "%s", line.c_str());
}

QuickCalls::QuickCalls(const Dispatcher& dispatcher, const std::vector<std::string>& inlineMethods) {
  for (const std::string& method : inlineMethods)
    for (const std::string& api : dispatcher.ApisWith(method))
      kinds_[api].try_emplace(method).first->second.name = LogSafe(api) + " " + LogSafe(method);
}

InlineKind* QuickCalls::KindOf(const std::string& api, const std::string& method) {
  const auto byApi = kinds_.find(api);
  if (byApi == kinds_.end()) return nullptr;
  const auto found = byApi->second.find(method);
  return found == byApi->second.end() ? nullptr : &found->second;
}

}  // namespace quor::host
