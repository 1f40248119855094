// Interface objects.
#include <string>
#include <utility>
#include <vector>

#include <json/reader.h>
#include <gtest/gtest.h>

#include "network_handler.h"
#include "temp_root.h"

namespace {

using quor::network::Interface;
using quor::test::TempRoot;

TEST(Interfaces, UnknownNamesGiveNoObject) {
  TempRoot root;
  EXPECT_EQ(nullptr, Interface::CreateInterface("quor-no-such0"));
  EXPECT_EQ(nullptr, Interface::CreateInterface(""));
  EXPECT_EQ(nullptr, Interface::CreateInterface("../../etc"));
  Interface::DeleteInterface(nullptr);
  Interface* lo = Interface::CreateInterface("lo");
  ASSERT_NE(nullptr, lo);
  ASSERT_EQ(0, lo->Load());
  Json::Value info = lo->GetInfo();
  EXPECT_EQ("lo", info["ifname"].asString());
  EXPECT_EQ("loopback", info["type"].asString());
  EXPECT_EQ("127.0.0.1", info["ip"].asString());
  EXPECT_EQ("255.0.0.0", info["mask"].asString());
  EXPECT_FALSE(info["use_dhcp"].asBool());
  Interface::DeleteInterface(lo);
}

}  // namespace

namespace {

// use_dhcp of "lo" in the current root.
bool UseDhcp() {
  Interface* lo = Interface::CreateInterface("lo");
  EXPECT_NE(nullptr, lo);
  if (lo == nullptr) return false;
  EXPECT_EQ(0, lo->Load());
  const bool dhcp = lo->GetInfo()["use_dhcp"].asBool();
  Interface::DeleteInterface(lo);
  return dhcp;
}

// Without an ifcfg file, the network stack's configuration tells: where
// systemd-networkd's link state names the link's .network file, its DHCP=
// (drop-ins after the file); else ifupdown's "iface lo inet dhcp" in
// /etc/network/interfaces or a file it includes. An ifcfg file's BOOTPROTO
// overrides either.
TEST(Interfaces, DhcpUseFromIfcfgElseNetworkdElseIfupdown) {
  const char* kIfcfg = "/etc/sysconfig/network-scripts/ifcfg-lo";
  const char* kMain = "/etc/network/interfaces";
  // lo's index is 1 in every network namespace.
  const char* kState = "/run/systemd/netif/links/1";
  const char* kManaged = "NETWORK_FILE=/etc/systemd/network/lo.network\n";
  const char* kNetwork = "/etc/systemd/network/lo.network";
  const struct {
    const char* name;
    std::vector<std::pair<const char*, const char*>> files;
    bool dhcp;
  } cases[] = {
      {"nothing configured", {}, false},
      {"dhcp", {{kMain, "auto lo\niface lo inet dhcp\n"}}, true},
      {"static", {{kMain, "iface lo inet static\n  address 127.0.0.1/8\n"}}, false},
      {"two inet stanzas, the first dhcp", {{kMain, "iface lo inet dhcp\niface lo inet static\n"}}, true},
      {"another interface's dhcp", {{kMain, "iface lo0 inet dhcp\niface eth0 inet dhcp\n"}}, false},
      {"inet6 dhcp only", {{kMain, "iface lo inet6 dhcp\niface lo inet loopback\n"}}, false},
      {"commented out", {{kMain, "# iface lo inet dhcp\n"}}, false},
      {"continued line", {{kMain, "iface lo \\\n  inet dhcp\n"}}, true},
      {"sourced by pattern", {{kMain, "source /etc/network/interfaces.d/*\n"},
                              {"/etc/network/interfaces.d/lo", "iface lo inet dhcp\n"}}, true},
      {"sourced relative", {{kMain, "source interfaces.d/lo\n"},
                            {"/etc/network/interfaces.d/lo", "iface lo inet dhcp\n"}}, true},
      {"source-directory", {{kMain, "source-directory /etc/network/interfaces.d\n"},
                            {"/etc/network/interfaces.d/lo", "iface lo inet dhcp\n"}}, true},
      {"source-directory skips names with dots",
       {{kMain, "source-directory interfaces.d\n"}, {"/etc/network/interfaces.d/lo.bak", "iface lo inet dhcp\n"}},
       false},
      {"interfaces.d unread without a source line", {{"/etc/network/interfaces.d/lo", "iface lo inet dhcp\n"}},
       false},
      {"a file that sources itself", {{kMain, "source /etc/network/interfaces\niface lo inet dhcp\n"}}, true},
      {"ifcfg static over ifupdown dhcp", {{kIfcfg, "BOOTPROTO=\"static\"\n"}, {kMain, "iface lo inet dhcp\n"}},
       false},
      {"ifcfg none (static) over ifupdown dhcp", {{kIfcfg, "BOOTPROTO=none\n"}, {kMain, "iface lo inet dhcp\n"}},
       false},
      {"ifcfg dhcp over ifupdown static", {{kIfcfg, "BOOTPROTO=\"dhcp\"\n"}, {kMain, "iface lo inet static\n"}},
       true},
      {"ifcfg without BOOTPROTO", {{kIfcfg, "ONBOOT=\"yes\"\n"}, {kMain, "iface lo inet dhcp\n"}}, true},
      {"networkd DHCP=yes", {{kState, kManaged}, {kNetwork, "[Match]\nName=lo\n\n[Network]\nDHCP=yes\n"}}, true},
      {"networkd DHCP=ipv4", {{kState, kManaged}, {kNetwork, "[Network]\n  DHCP = ipv4\n"}}, true},
      {"networkd DHCP=ipv6", {{kState, kManaged}, {kNetwork, "[Network]\nDHCP=ipv6\n"}}, false},
      {"networkd without DHCP=", {{kState, kManaged}, {kNetwork, "[Network]\nAddress=127.0.0.2/8\n"}}, false},
      {"networkd DHCP= of another section", {{kState, kManaged}, {kNetwork, "[DHCPv4]\nDHCP=yes\n"}}, false},
      {"networkd the last DHCP= wins", {{kState, kManaged}, {kNetwork, "[Network]\nDHCP=yes\nDHCP=no\n"}}, false},
      {"networkd drop-in after the file",
       {{kState, "NETWORK_FILE=/usr/lib/systemd/network/lo.network\n"
                 "NETWORK_FILE_DROPINS=\"/etc/systemd/network/lo.network.d/a.conf /run/lo.network.d/b.conf\"\n"},
        {"/usr/lib/systemd/network/lo.network", "[Network]\nDHCP=no\n"},
        {"/etc/systemd/network/lo.network.d/a.conf", "[Network]\nDHCP=no\n"},
        {"/run/lo.network.d/b.conf", "# on\n[Network]\nDHCP=true\n"}},
       true},
      {"networkd static over ifupdown dhcp",
       {{kState, kManaged}, {kNetwork, "[Network]\nDHCP=no\n"}, {kMain, "iface lo inet dhcp\n"}}, false},
      {"a link networkd leaves unmanaged: ifupdown", {{kState, "ADMIN_STATE=unmanaged\n"}, {kMain, "iface lo inet dhcp\n"}},
       true},
      {"ifcfg static over networkd dhcp",
       {{kIfcfg, "BOOTPROTO=\"static\"\n"}, {kState, kManaged}, {kNetwork, "[Network]\nDHCP=yes\n"}}, false},
  };
  for (const auto& c : cases) {
    TempRoot root;
    for (const auto& f : c.files) quor::test::WriteFile(root(f.first), f.second);
    EXPECT_EQ(c.dhcp, UseDhcp()) << c.name;
  }
}

}  // namespace
