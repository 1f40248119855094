// The stand-in appliance programs of the root template.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qlibc.h"
#include "temp_root.h"

namespace {

using quor::test::ReadFile;
using quor::test::TempRoot;

TEST(StandIns, UnderstoodOrRefused) {
  TempRoot root;
  EXPECT_EQ(0, QLIBCExec("/usr/quor/sbin/quornetdtool", "--enable-multi-gateway", nullptr, nullptr, nullptr));
  EXPECT_EQ(0, QLIBCExec("/usr/quor/sbin/quornetdtool", "--disable-multi-gateway-v6", nullptr, nullptr, nullptr));
  EXPECT_EQ("yes\n", ReadFile(root("/var/lib/quor/netd/multi_gateway")));
  EXPECT_EQ("no\n", ReadFile(root("/var/lib/quor/netd/multi_gateway_v6")));
  EXPECT_LT(QLIBCExec("/usr/quor/sbin/quornetdtool", "--frobnicate", nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(0, QLIBCExec("/usr/libexec/net/interface_policy_routing.sh", "--webapi-start", nullptr, nullptr, nullptr));
  EXPECT_EQ("started\n", ReadFile(root("/var/lib/quor/policy_routing.state")));
  EXPECT_EQ(0, QLIBCExec("/usr/libexec/net/interface_policy_routing.sh", "--webapi-stop", nullptr, nullptr, nullptr));
  EXPECT_EQ("stopped\n", ReadFile(root("/var/lib/quor/policy_routing.state")));
  EXPECT_LT(QLIBCExec("/usr/libexec/net/interface_policy_routing.sh", "--webapi-restart", nullptr, nullptr, nullptr), 0);
}

// A DHCP hook hands quorrouting what a lease names: an interface, whose
// name becomes a file name, and IPv4 routers. Anything else is refused
// with status 2 and records nothing.
TEST(StandIns, RoutingLeaseTakesAnInterfaceAndIPv4AddressesOnly) {
  TempRoot root;
  const std::string routing = root("/usr/quor/sbin/quorrouting");
  const std::string record = root("/var/run/quor/gateways/eth1.v4");
  ASSERT_EQ(0, quor::test::Run(routing, {"lease", "eth1", "203.0.113.1", "0.0.0.0", "255.255.255.255"}));
  EXPECT_EQ("203.0.113.1\n0.0.0.0\n255.255.255.255\n", ReadFile(record));
  const std::vector<std::vector<std::string>> refused = {
      {"lease", "eth1", "203.0.113.256"}, {"lease", "eth1", "203.0.113"},  {"lease", "eth1", "203.0.113.1.5"},
      {"lease", "eth1", "203.0.113.01"},  {"lease", "eth1", "203..113.1"}, {"lease", "eth1", ".0.113.1"},
      {"lease", "eth1", ""},              {"lease", "eth1", "*"},          {"lease", "eth1", "2001:db8::1"},
      {"lease", "eth1", "203.0.113.1", "1.2.3.4;x"},
      {"lease", "../eth1", "203.0.113.1"}, {"lease", ".eth1", "203.0.113.1"}, {"lease", "", "203.0.113.1"},
      {"lease"}};
  for (const auto& args : refused) {
    SCOPED_TRACE(testing::PrintToString(args));
    EXPECT_EQ(2, quor::test::Run(routing, args));
    EXPECT_EQ("203.0.113.1\n0.0.0.0\n255.255.255.255\n", ReadFile(record));
  }
  // A lease that ended takes its record away.
  ASSERT_EQ(0, quor::test::Run(routing, {"lease", "eth1"}));
  EXPECT_EQ("<missing>", ReadFile(record));
}

}  // namespace
