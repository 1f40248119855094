// Parsing the kernel's route tables.
#include <string>

#include <gtest/gtest.h>

#include "routes.h"

namespace {

// Feeds literal route tables in the kernel's text format to the two parsers and checks the default
// route they pick, with no access to the live system. Rows for other networks and rows with the
// reject flag must be passed over, and found tells whether any row was left.
TEST(Routes, ParsesIPv4Table) {
  const std::string table =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth1\t00000000\t0101A8C0\t0003\t0\t0\t200\t00000000\t0\t0\t0\n"
      "eth0\t0002000A\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
      "eth0\t00000000\t010200C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
      "eth2\t00000000\t020200C0\t0203\t0\t0\t1\t00000000\t0\t0\t0\n";
  quor::platform::DefaultRoute r = quor::platform::ParseIPv4DefaultRoute(table);
  ASSERT_TRUE(r.found);
  EXPECT_EQ("192.0.2.1", r.gateway);
  EXPECT_EQ("eth0", r.ifname);
  r = quor::platform::ParseIPv4DefaultRoute(
      "Iface\tDestination\tGateway\n"
      "ppp0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n");
  ASSERT_TRUE(r.found);
  EXPECT_EQ("", r.gateway);
  EXPECT_EQ("ppp0", r.ifname);
  EXPECT_FALSE(quor::platform::ParseIPv4DefaultRoute("Iface\n").found);
}

TEST(Routes, ParsesIPv6Table) {
  const std::string z(32, '0');
  const std::string table =
      "20010db8000000000000000000000000 40 " + z + " 00 " + z + " 00000100 1 0 00000001 eth0\n" +
      z + " 00 " + z + " 00 20010db8000000000000000000000001 00000400 1 0 00000003 eth0\n" +
      z + " 00 " + z + " 00 " + z + " ffffffff 1 0 00200200 lo\n";
  // IPv6 addresses are plain hex in reading order, so no bytes are swapped here.
  quor::platform::DefaultRoute r = quor::platform::ParseIPv6DefaultRoute(table);
  ASSERT_TRUE(r.found);
  EXPECT_EQ("2001:db8::1", r.gateway);
  EXPECT_EQ("eth0", r.ifname);
  EXPECT_FALSE(quor::platform::ParseIPv6DefaultRoute(z + " 00 " + z + " 00 " + z +
                                                     " ffffffff 1 0 00200200 lo\n")
                   .found);
}

}  // namespace
