#include "descriptors.h"

#include <gtest/gtest.h>

namespace quor::host {
namespace {

// What a limit leaves: everything under a generous one; under a tight one
// fewer loops, the places lowered but held at the floor while the limit
// holds them with room for a program run.
TEST(DescriptorsTest, ATightLimitKeepsSeveralConnectionsPerListener) {
  struct Case {
    const char* name;
    size_t listeners;
    rlim_t limit;
    unsigned perListener, loops;  // what is left
  };
  const Case cases[] = {
      {"no limit", 1, RLIM_INFINITY, 1024, 3},
      {"a limit that holds it all", 2, 1 << 20, 1024, 3},
      {"a limit of 200: a fifth of what handlers leave kept for cut connections", 1, 200, 61, 3},
      {"a limit of 40: one loop, the floor", 1, 40, kFloorConnections, 1},
      {"a limit of 40 for two listeners: what is left above one program run", 2, 40, 4, 1},
      {"a limit that holds nothing: one place all the same", 1, 20, 1, 1},
  };
  for (const Case& c : cases) {
    const DescriptorFit fit = FitDescriptors(c.listeners, 1024, 3, 16, 8, c.limit);
    EXPECT_EQ(c.perListener, fit.perListener) << c.name;
    EXPECT_EQ(c.loops, fit.loops) << c.name;
    // What would serve it all: every place and a quarter more for cut
    // connections, the loops' own, the acceptor's, what was open, and a
    // program run for each of the 16 handler threads besides a module's files.
    EXPECT_EQ(c.listeners * (1024 + 256 + 4 * 3 + 3) + 8 + 4 + 16 + 16 * 5, fit.wanted) << c.name;
  }
}

}  // namespace
}  // namespace quor::host
