// The PPPoE interface name.
#include <string>

#include <gtest/gtest.h>

#include "network_handler.h"
#include "qlibc.h"
#include "quor_net.h"
#include "temp_root.h"

namespace {

using quor::network::Interface;
using quor::test::TempRoot;

// Reads the PPPoE interface name from the config file, first without the key and then with it; a
// failing read leaves the caller's buffer unchanged.
TEST(Pppoe, NamedOnlyWhenConfigured) {
  TempRoot root;
  char buf[32] = "keep";
  EXPECT_LT(QUORPPPoeIntfGet(buf, sizeof buf), 0);
  EXPECT_EQ(QLIBC_ERR_NOT_FOUND, QLIBCErrGet());
  EXPECT_STREQ("keep", buf);
  Interface* p = Interface::CreateInterface("pppoe");
  ASSERT_NE(nullptr, p);
  EXPECT_LT(p->Load(), 0);  // nothing configured
  Interface::DeleteInterface(p);
  ASSERT_EQ(0, QLIBCFileSetKeyValue("/etc/quorinfo.conf", "pppoe_ifname", "ppp0", "%s=\"%s\"\n"));
  ASSERT_EQ(0, QUORPPPoeIntfGet(buf, sizeof buf));
  EXPECT_STREQ("ppp0", buf);
  // Three bytes cannot hold "ppp0" and its NUL, so the call fails instead of cutting the name
  // short.
  char tiny[3] = "ab";
  EXPECT_LT(QUORPPPoeIntfGet(tiny, sizeof tiny), 0);
  EXPECT_STREQ("ab", tiny);
}

}  // namespace
