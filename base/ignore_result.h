// The one way to leave a result unread on purpose.
#ifndef QUOR_BASE_IGNORE_RESULT_H
#define QUOR_BASE_IGNORE_RESULT_H

namespace quor {

/// Marks a result the caller deliberately does not look at (a best-effort
/// write, a clean-up step whose failure changes nothing); the call site says
/// why. Unlike a cast to void, it also satisfies warn_unused_result.
template <typename T>
inline void IgnoreResult(const T&) {}

}  // namespace quor

#endif  // QUOR_BASE_IGNORE_RESULT_H
