// Answers held back, their connections suspended in their event loops (a
// wrong token's wait): the wait costs no thread.
#ifndef QUOR_HOST_HELD_ANSWERS_H
#define QUOR_HOST_HELD_ANSWERS_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace quor::host {

/// Thread-safe. Each held answer has a release, which resumes its
/// connection with the answer; releases run outside the lock.
class HeldAnswers {
 public:
  using Clock = std::chrono::steady_clock;

  /// Runs `suspend` and holds the answer of the connection `id` until `due`,
  /// when `release` runs; false (neither runs) once ReleaseAll has begun: the
  /// caller answers at once instead.
  bool Hold(uint64_t id, Clock::time_point due, const std::function<void()>& suspend, std::function<void()> release);

  /// Releases the answers due at `now`.
  void Release(Clock::time_point now);

  /// Releases the answer of the connection `id` now, if it is held: the
  /// connection gave its place, and must not keep its descriptor while it
  /// waits suspended.
  void ReleaseNow(uint64_t id);

  /// Stopping: releases every answer, and holds none from now on.
  void ReleaseAll();

 private:
  struct Held {
    uint64_t id;
    Clock::time_point due;
    std::function<void()> release;
  };
  template <typename Due>
  void ReleaseIf(Due due);

  std::mutex mutex_;
  std::vector<Held> held_;
  bool releasing_ = false;
};

}  // namespace quor::host

#endif  // QUOR_HOST_HELD_ANSWERS_H
