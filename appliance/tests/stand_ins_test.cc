// The stand-in appliance programs of the root template.
#include <string>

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

}  // namespace
