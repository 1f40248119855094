// How many connections and event loops the descriptor limit leaves the host.
#ifndef QUOR_HOST_DESCRIPTORS_H
#define QUOR_HOST_DESCRIPTORS_H

#include <sys/resource.h>

#include <cstddef>
#include <string>

namespace quor::host {

/// What a descriptor limit leaves for `listeners` listeners that want
/// `perListener` connection places and `loops` event loops each.
struct DescriptorFit {
  unsigned perListener = 0;  ///< connection places per listener
  unsigned loops = 0;        ///< event loops per listener
  size_t wanted = 0;         ///< the limit that would leave all that was wanted
};

/// Connection places per listener that even a tight limit leaves, as long
/// as the limit holds them at all: one client that keeps reopening a
/// connection then costs the others nothing.
inline constexpr unsigned kFloorConnections = 8;

/// The pure rule, for a soft limit `limit` with `open` descriptors open
/// already and `threads` handler threads. Each listener's event loops hold
/// four descriptors apiece and its daemon three more, the acceptor four;
/// each handler thread may be running a program (its pipes), a module opens
/// a file or two, and a connection the host cut holds its descriptor until
/// the HTTP layer closes it (a quarter more places' worth). Under a limit so
/// tight that the loops would take more than a quarter of it, fewer loops
/// run (at least one). The places are lowered to what is left, so that the
/// budget, not the descriptors, runs out first; but never below
/// kFloorConnections while the limit holds them with room for one program
/// run, the room for handlers and cut connections given up for them first.
DescriptorFit FitDescriptors(size_t listeners, unsigned perListener, unsigned loops, unsigned threads, size_t open,
                             rlim_t limit);

/// Raises the soft descriptor limit as far as `wanted` (see
/// FitDescriptors), within the hard one, and fits the budgets to what it
/// then is. Returns the fit, and `*line`, when anything was lowered, the
/// line that says so and what limit would serve it all.
DescriptorFit FitDescriptorLimit(size_t listeners, unsigned perListener, unsigned loops, unsigned threads,
                                 std::string* line);

/// At start: `*loops` (0: one per CPU the host may run on) and
/// `*perListener` fitted by FitDescriptorLimit, its line logged.
void FitServingToDescriptors(size_t listeners, unsigned threads, unsigned* perListener, unsigned* loops);

}  // namespace quor::host

#endif  // QUOR_HOST_DESCRIPTORS_H
