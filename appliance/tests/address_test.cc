// The address kind of a text.
#include <string>

#include <gtest/gtest.h>

#include "quor_net.h"

namespace {

// Parsing is strict: a leading zero, a missing octet, a leading space, a zone suffix or a prefix
// length gives kind 0, as null does, while an IPv4-mapped address counts as 6.
TEST(Address, KindTable) {
  const struct {
    const char* text;
    int kind;
  } cases[] = {
      {"192.0.2.1", 4},  {"0.0.0.0", 4},     {"255.255.255.255", 4}, {"256.1.1.1", 0},
      {"1.2.3", 0},      {"01.2.3.4", 0},    {"2001:db8::1", 6},     {"::", 6},
      {"::ffff:192.0.2.1", 6}, {"fe80::1%eth0", 0}, {"2001:db8::/32", 0}, {"dns.example", 0},
      {" 192.0.2.1", 0}, {"", 0},            {nullptr, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.kind, QUORNetGetAddrType(c.text)) << (c.text ? c.text : "(null)");
  }
}

}  // namespace
