// The platform calls a "get" makes, made directly: the reference the module's
// own cost is measured against.
#ifndef QUOR_BENCH_GET_CALLS_H
#define QUOR_BENCH_GET_CALLS_H

#include <cstddef>

namespace bench {

/// Makes the calls of one "get" in the module's order and keeps their
/// results the way the module needs them, but builds no answer. Returns the
/// total length of the texts read, so the work cannot be optimised away.
size_t DirectGetCalls();

}  // namespace bench

#endif  // QUOR_BENCH_GET_CALLS_H
