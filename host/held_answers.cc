#include "held_answers.h"

#include <algorithm>
#include <iterator>

namespace quor::host {

bool HeldAnswers::Hold(uint64_t id, Clock::time_point due, const std::function<void()>& suspend,
                       std::function<void()> release) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Under the lock, so that no release can come before the suspension.
  if (releasing_) return false;
  suspend();
  held_.push_back({id, due, std::move(release)});
  return true;
}

void HeldAnswers::Release(Clock::time_point now) {
  ReleaseIf([now](const Held& held) { return held.due <= now; });
}

void HeldAnswers::ReleaseNow(uint64_t id) {
  ReleaseIf([id](const Held& held) { return held.id == id; });
}

void HeldAnswers::ReleaseAll() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    releasing_ = true;
  }
  ReleaseIf([](const Held&) { return true; });
}

template <typename Due>
void HeldAnswers::ReleaseIf(Due isDue) {
  std::vector<Held> due;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto first =
        std::stable_partition(held_.begin(), held_.end(), [&](const Held& held) { return !isDue(held); });
    std::move(first, held_.end(), std::back_inserter(due));
    held_.erase(first, held_.end());
  }
  // Outside the lock: a release resumes its connection in the HTTP layer.
  for (Held& held : due) held.release();
}

}  // namespace quor::host
