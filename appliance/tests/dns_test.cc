// Name servers: round trips through the resolver file, the mode key and the
// DHCP renewal program of the root template.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "quor_net.h"
#include "resolver.h"
#include "temp_root.h"

namespace {

using quor::test::ReadFile;
using quor::test::Run;
using quor::test::TempRoot;
using quor::test::WriteFile;

// Owns a string list.
struct List {
  PQLIBC_SZLIST p = QLIBCSzListAlloc(512);
  ~List() { QLIBCSzListFree(p); }
};

std::vector<std::string> Servers() {
  List list;
  EXPECT_EQ(0, QUORNetDNSListGet(&list.p));
  std::vector<std::string> out;
  for (int i = 0; i < list.p->nItem; ++i) out.emplace_back(QLIBCSzListGet(list.p, i));
  return out;
}

int SetServers(const std::vector<std::string>& servers) {
  List list;
  for (const auto& s : servers) EXPECT_EQ(0, QLIBCSzListPush(&list.p, s.c_str()));
  return QUORNetDNSListSet(list.p);
}

std::string First() {
  char buf[64] = "untouched";
  EXPECT_EQ(0, QUORNetDNSGet(buf, sizeof buf));
  return buf;
}

int Renew(const TempRoot& root, std::initializer_list<std::string> servers) {
  return Run(root("/usr/quor/sbin/quordhcp-renew"), servers);
}

TEST(Dns, FreshRootHasNoServers) {
  TempRoot root;
  EXPECT_EQ(std::vector<std::string>{}, Servers());
  EXPECT_EQ("", First());
}

TEST(Dns, StaticListRoundTrip) {
  TempRoot root;
  ASSERT_EQ(0, QUORNetDNSModeSet("static"));
  EXPECT_EQ(1, QLIBCFileCheckKeyValue("/etc/quorinfo.conf", "dns_mode", "static", 0));
  ASSERT_EQ(0, SetServers({"192.0.2.53", "2001:db8::53"}));
  EXPECT_EQ((std::vector<std::string>{"192.0.2.53", "2001:db8::53"}), Servers());
  EXPECT_EQ("192.0.2.53", First());
  // The resolver file's other lines stay.
  std::string resolv = ReadFile(root("/etc/resolv.conf"));
  EXPECT_NE(std::string::npos, resolv.find("options timeout:2\n"));
  EXPECT_NE(std::string::npos, resolv.find("nameserver 192.0.2.53\nnameserver 2001:db8::53\n"));
  ASSERT_EQ(0, SetServers({}));
  EXPECT_EQ(std::vector<std::string>{}, Servers());
  EXPECT_EQ("", First());
  EXPECT_NE(std::string::npos, ReadFile(root("/etc/resolv.conf")).find("options timeout:2\n"));
}

TEST(Dns, RefusesWhatIsNoAddressAndUnknownModes) {
  TempRoot root;
  ASSERT_EQ(0, SetServers({"192.0.2.1"}));
  const std::string before = ReadFile(root("/etc/resolv.conf"));
  EXPECT_LT(SetServers({"192.0.2.2", "dns.example"}), 0);
  EXPECT_EQ(QLIBC_ERR_BAD_VALUE, QLIBCErrGet());
  EXPECT_LT(SetServers({"192.0.2.2\nnameserver 6.6.6.6"}), 0);
  EXPECT_EQ(before, ReadFile(root("/etc/resolv.conf")));
  EXPECT_LT(QUORNetDNSModeSet("manual"), 0);
  EXPECT_LT(QUORNetDNSModeSet(nullptr), 0);
  EXPECT_EQ(1, QLIBCFileCheckKeyValue("/etc/quorinfo.conf", "dns_mode", "auto", 0));
}

TEST(Dns, ListGrowsToHoldALeaseOfManyServers) {
  TempRoot root;
  // 14 servers of 39 characters: 560 bytes, more than the 512 the module's
  // list starts with.
  std::vector<std::string> lease;
  for (int i = 0; i < 14; ++i) {
    char s[40];
    std::snprintf(s, sizeof s, "2001:0db8:0000:0000:0000:0000:0000:%04x", i + 1);
    lease.emplace_back(s);
  }
  ASSERT_EQ(0, quor::test::Run(root("/usr/quor/sbin/quordhcp-renew"),
                   {lease[0], lease[1], lease[2], lease[3], lease[4], lease[5], lease[6],
                    lease[7], lease[8], lease[9], lease[10], lease[11], lease[12], lease[13]}));
  EXPECT_EQ(lease, Servers());
  // A list holding something is refilled, whatever size it started with.
  PQLIBC_SZLIST small = QLIBCSzListAlloc(12);
  ASSERT_EQ(0, QLIBCSzListPush(&small, "old"));
  ASSERT_EQ(0, QUORNetDNSListGet(&small));
  ASSERT_EQ(14, small->nItem);
  EXPECT_EQ(lease[13], QLIBCSzListGet(small, 13));
  QLIBCSzListFree(small);
  // Setting two servers by hand replaces the fourteen.
  ASSERT_EQ(0, QUORNetDNSModeSet("static"));
  ASSERT_EQ(0, SetServers({"192.0.2.53", "2001:db8::53"}));
  EXPECT_EQ((std::vector<std::string>{"192.0.2.53", "2001:db8::53"}), Servers());
  char buf[8] = "abc";
  EXPECT_LT(QUORNetDNSGet(buf, sizeof buf), 0);  // "192.0.2.53" needs 11 bytes
  EXPECT_STREQ("abc", buf);
}

TEST(Dns, RenewalReplacesServersOnlyInAutoMode) {
  TempRoot root;
  // auto: the lease's servers are put in force.
  ASSERT_EQ(0, Renew(root, {"192.0.2.53", "192.0.2.54"}));
  EXPECT_EQ((std::vector<std::string>{"192.0.2.53", "192.0.2.54"}), Servers());
  // By hand, static: a later renewal keeps the hand-set servers.
  ASSERT_EQ(0, QUORNetDNSModeSet("static"));
  ASSERT_EQ(0, SetServers({"203.0.113.1"}));
  ASSERT_EQ(0, Renew(root, {"198.51.100.7"}));
  EXPECT_EQ((std::vector<std::string>{"203.0.113.1"}), Servers());
  EXPECT_EQ("203.0.113.1", First());
  // Back to auto: the servers of the last lease come back.
  ASSERT_EQ(0, QUORNetDNSModeSet("auto"));
  EXPECT_EQ(1, QLIBCFileCheckKeyValue("/etc/quorinfo.conf", "dns_mode", "auto", 0));
  EXPECT_EQ((std::vector<std::string>{"198.51.100.7"}), Servers());
  // auto: the next renewal replaces them.
  ASSERT_EQ(0, Renew(root, {"198.51.100.8", "2001:db8::1"}));
  EXPECT_EQ((std::vector<std::string>{"198.51.100.8", "2001:db8::1"}), Servers());
  EXPECT_NE(std::string::npos, ReadFile(root("/etc/resolv.conf")).find("options timeout:2\n"));
  // The renewal program refuses what is no address and changes nothing.
  EXPECT_NE(0, Renew(root, {"1.2.3.4; rm -rf /"}));
  EXPECT_EQ((std::vector<std::string>{"198.51.100.8", "2001:db8::1"}), Servers());
}

TEST(Dns, RenewalWritesTheLeasesDomainAndSearchListWithItsServers) {
  TempRoot root;
  WriteFile(root("/etc/resolv.conf"), "options edns0\nsearch first.example\nnameserver 192.0.2.53\n");
  const std::string renew = root("/usr/quor/sbin/quordhcp-renew");
  // auto: the lease's names replace the first lease's, servers after them;
  // a name that could write a line of its own is skipped.
  ASSERT_EQ(0, quor::test::Run(renew, {"--domain", "lan.example", "--search", "a.example b;x.example", "192.0.2.60"}));
  EXPECT_EQ("options edns0\ndomain lan.example\nsearch a.example\nnameserver 192.0.2.60\n",
            ReadFile(root("/etc/resolv.conf")));
  EXPECT_NE(std::string::npos, ReadFile(root("/var/lib/quor/dhcp/resolv.dhcp")).find("domain lan.example\n"));
  // A lease without them takes the old ones away.
  ASSERT_EQ(0, quor::test::Run(renew, {"192.0.2.61"}));
  EXPECT_EQ("options edns0\nnameserver 192.0.2.61\n", ReadFile(root("/etc/resolv.conf")));
  // static: the file stays as it is, the lease is recorded.
  ASSERT_EQ(0, QUORNetDNSModeSet("static"));
  ASSERT_EQ(0, quor::test::Run(renew, {"--search", "b.example", "192.0.2.62"}));
  EXPECT_EQ("options edns0\nnameserver 192.0.2.61\n", ReadFile(root("/etc/resolv.conf")));
  EXPECT_NE(std::string::npos, ReadFile(root("/var/lib/quor/dhcp/resolv.dhcp")).find("search b.example\n"));
}

TEST(Dns, TheDhcpClientHookHandsTheLeasesNamesToTheRenewal) {
  TempRoot root;
  // As dhclient-script sources the enter hook, then writes the resolver file.
  const std::string script = std::string(". '") + QUOR_DHCP_ENTER_HOOK + "'; make_resolv_conf";
  ASSERT_EQ(0, quor::test::Run("env", {"QUOR_ROOT=" + root(""), "reason=BOUND", "new_domain_name=lan.example",
                           "new_domain_search=a.example b.example",
                           "new_domain_name_servers=192.0.2.60 192.0.2.61", "sh", "-c", script}));
  EXPECT_NE(std::string::npos, ReadFile(root("/etc/resolv.conf"))
                                   .find("domain lan.example\nsearch a.example b.example\n"
                                         "nameserver 192.0.2.60\nnameserver 192.0.2.61\n"));
}

// The renewal reads the mode with the layer's own line grammar: it puts a
// lease in force exactly when QLIBCFileCheckKeyValue finds dns_mode "auto".
TEST(Dns, RenewalReadsTheModeAsTheLayerDoes) {
  struct Case {
    const char* conf;
    bool automatic;
  };
  const Case cases[] = {
      {"dns_mode=\"auto\"\n", true},
      {"dns_mode=auto\n", true},
      {"  dns_mode=\"auto\" \t\n", true},
      {"dns_mode=auto  \r\n", true},
      {"dns_mode=\"auto\"\r\n", true},
      {"dns_mode=\"static\"\ndns_mode=auto\n", true},
      {"dns_mode=\"auto\"\ndns_mode=\"static\n", true},  // a malformed last line is no setting
      {"dns_mode=\"auto\n", false},
      {"dns_mode=\"auto\" x\n", false},
      {"dns_mode=auto\"\n", false},
      {"dns_mode = auto\n", false},
      {"#dns_mode=\"auto\"\n", false},
      {"xdns_mode=\"auto\"\n", false},
      {"dns_mode=\"auto\"\ndns_mode=static\n", false},
  };
  for (const Case& c : cases) {
    TempRoot root;
    ASSERT_EQ(0, QUORNetDNSModeSet("static"));
    ASSERT_EQ(0, SetServers({"203.0.113.1"}));
    WriteFile(root("/etc/quorinfo.conf"), c.conf);
    EXPECT_EQ(c.automatic ? 1 : 0, QLIBCFileCheckKeyValue("/etc/quorinfo.conf", "dns_mode", "auto", 0))
        << c.conf;
    ASSERT_EQ(0, Renew(root, {"198.51.100.7"}));
    EXPECT_EQ((std::vector<std::string>{c.automatic ? "198.51.100.7" : "203.0.113.1"}), Servers())
        << c.conf;
  }
}

TEST(Dns, SwitchToStaticKeepsTheServersInForce) {
  TempRoot root;
  ASSERT_EQ(0, Renew(root, {"192.0.2.53"}));
  ASSERT_EQ(0, QUORNetDNSModeSet("static"));
  EXPECT_EQ((std::vector<std::string>{"192.0.2.53"}), Servers());
}

TEST(Dns, AutoWithoutAnyLeaseKeepsTheServers) {
  TempRoot root;
  ASSERT_EQ(0, QUORNetDNSModeSet("static"));
  ASSERT_EQ(0, SetServers({"203.0.113.9"}));
  ASSERT_EQ(0, QUORNetDNSModeSet("auto"));
  EXPECT_EQ((std::vector<std::string>{"203.0.113.9"}), Servers());
}

// Only what the C library's resolver would use is handed out: every name
// server is then a destination ping takes as one, never as an option.
TEST(Dns, OnlyNumericAddressesAreReadAndTheRestIsLogged) {
  TempRoot root;
  const std::string junk =
      "nameserver -f\n"
      "nameserver dns.example\n"
      "nameserver\n"
      "nameserver fe80::1%eth0\n"
      "nameserver 1.2.3\n"
      "nameserver\t192.0.2.53\n"
      "  nameserver 2001:db8::53 # the second\n"
      "nameserver \x1b[2J\n";
  WriteFile(root("/etc/resolv.conf"), "options timeout:2\n" + junk);
  quor::test::ClearLog();
  EXPECT_EQ((std::vector<std::string>{"192.0.2.53", "2001:db8::53"}), Servers());
  EXPECT_EQ("192.0.2.53", First());
  for (const char* skipped : {"-f", "dns.example", "", "fe80::1%eth0", "1.2.3", "?[2J"}) {
    EXPECT_TRUE(quor::test::Logged(root("/etc/resolv.conf") + ": nameserver \"" + skipped +
                                   "\" is no numeric IPv4 or IPv6 address: skipped"))
        << skipped;
  }
  // The lease's servers go through the same reader on their way in force.
  ASSERT_EQ(0, QUORNetDNSModeSet("static"));
  WriteFile(root("/var/lib/quor/dhcp/resolv.dhcp"), "nameserver -x\nnameserver 198.51.100.53\n");
  ASSERT_EQ(0, QUORNetDNSModeSet("auto"));
  EXPECT_EQ(std::vector<std::string>{"198.51.100.53"}, Servers());
}

}  // namespace

TEST(Dns, ResolverManagerIsToldByTheLinksFolder) {
  const struct {
    const char* target;
    const char* manager;
  } cases[] = {
      {"/run/resolvconf/resolv.conf", "resolvconf"},
      {"/etc/resolvconf/run/resolv.conf", "resolvconf"},
      {"/run/systemd/resolve/stub-resolv.conf", "systemd-resolved"},
      {"../run/systemd/resolve/resolv.conf", "systemd-resolved"},
      {"/var/run/NetworkManager/resolv.conf", "NetworkManager"},
      {"resolvconf/resolv.conf", "resolvconf"},
      {"/etc/resolv.conf.local", "the program that keeps /etc/resolv.conf.local"},
      {"/run/resolvconfig/resolv.conf", "the program that keeps /run/resolvconfig/resolv.conf"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.manager, quor::platform::ResolverManager(c.target)) << c.target;
}

// A resolver file that is a link belongs to the program it points into:
// every write is refused with a line naming that program, the link and its
// target stay, and so does the mode. A renewal records the lease only.
TEST(Dns, ALinkedResolverFileIsRefusedNamingItsManager) {
  const struct {
    const char* target;
    const char* manager;
  } cases[] = {
      // Relative, so that they stay inside the temporary root.
      {"../run/resolvconf/resolv.conf", "resolvconf"},
      // resolved without networkd: nothing the layer drives.
      {"../run/systemd/resolve/stub-resolv.conf", "systemd-resolved"},
      {"../run/NetworkManager/resolv.conf", "NetworkManager"},
      {"../srv/dns/resolv.conf", "the program that keeps ../srv/dns/resolv.conf"},
  };
  const std::vector<std::pair<std::string, std::function<int()>>> writes = {
      {"ListSet", [] { return SetServers({"192.0.2.99"}); }},
      {"ModeSet static", [] { return QUORNetDNSModeSet("static"); }},
      {"ModeSet auto", [] { return QUORNetDNSModeSet("auto"); }},
  };
  for (const auto& c : cases) {
    for (const auto& w : writes) {
      SCOPED_TRACE(std::string(c.target) + " " + w.first);
      TempRoot root;
      WriteFile(root("/var/lib/quor/dhcp/resolv.dhcp"), "nameserver 192.0.2.60\n");
      const std::string managed = "nameserver 192.0.2.53\n";
      const std::string real = root("/etc/" + std::string(c.target));
      WriteFile(real, managed);
      // resolved's own list of the servers it uses, which is read instead.
      WriteFile(root("/run/systemd/resolve/resolv.conf"), managed);
      ASSERT_EQ(0, unlink(root("/etc/resolv.conf").c_str()));
      ASSERT_EQ(0, symlink(c.target, root("/etc/resolv.conf").c_str()));
      const std::string conf = ReadFile(root("/etc/quorinfo.conf"));
      quor::test::ClearLog();

      EXPECT_EQ(-1, w.second());
      EXPECT_EQ(QLIBC_ERR_FAILED, QLIBCErrGet());
      EXPECT_TRUE(quor::test::Logged(root("/etc/resolv.conf") + " is managed by " + c.manager + " (a link to " +
                                     c.target + "): name servers not changed"))
          << testing::PrintToString(quor::test::LogLines());
      char link[256] = {};
      EXPECT_EQ(static_cast<ssize_t>(std::strlen(c.target)), readlink(root("/etc/resolv.conf").c_str(), link, sizeof link - 1));
      EXPECT_STREQ(c.target, link);
      EXPECT_EQ(managed, ReadFile(real));
      EXPECT_EQ(conf, ReadFile(root("/etc/quorinfo.conf")));
      EXPECT_EQ(std::vector<std::string>{"192.0.2.53"}, Servers());  // read through the link

      ASSERT_EQ(0, Renew(root, {"192.0.2.61"}));
      EXPECT_EQ("# name servers of the last DHCP lease\nnameserver 192.0.2.61\n",
                ReadFile(root("/var/lib/quor/dhcp/resolv.dhcp")));
      EXPECT_EQ(managed, ReadFile(real));
      EXPECT_EQ(static_cast<ssize_t>(std::strlen(c.target)), readlink(root("/etc/resolv.conf").c_str(), link, sizeof link - 1));
    }
  }
}

namespace {

// A root on systemd-networkd and systemd-resolved: the resolver file is
// resolved's stub, the links' state is networkd's (lo managed by a file of
// /etc, index 7 by one of /usr/lib, index 9 not managed), and `networkctl`
// is a stand-in on PATH that records its arguments (and fails while
// networkctl.fail is there).
class NetworkdRoot {
 public:
  NetworkdRoot() : m_oldPath(getenv("PATH") ? getenv("PATH") : "") {
    EXPECT_EQ(0, unlink(root("/etc/resolv.conf").c_str()));
    EXPECT_EQ(0, symlink("../run/systemd/resolve/stub-resolv.conf", root("/etc/resolv.conf").c_str()));
    WriteFile(root("/run/systemd/resolve/stub-resolv.conf"), "nameserver 127.0.0.53\noptions edns0 trust-ad\n");
    WriteFile(root("/run/systemd/resolve/resolv.conf"), "nameserver 192.0.2.53\nnameserver 192.0.2.54\n");
    WriteFile(root("/run/systemd/netif/links/1"), "ADMIN_STATE=configured\nNETWORK_FILE=/etc/systemd/network/lo.network\n");
    WriteFile(root("/run/systemd/netif/links/7"), "NETWORK_FILE=/usr/lib/systemd/network/80-eth.network\n");
    WriteFile(root("/run/systemd/netif/links/9"), "ADMIN_STATE=unmanaged\n");
    WriteFile(root("/stand-ins/networkctl"),
              "#!/bin/sh\necho \"$*\" >>\"$QUOR_ROOT/networkctl.log\"\n[ ! -e \"$QUOR_ROOT/networkctl.fail\" ]\n", true);
    setenv("PATH", (root("/stand-ins") + ":" + m_oldPath).c_str(), 1);
  }
  ~NetworkdRoot() { setenv("PATH", m_oldPath.c_str(), 1); }

  TempRoot root;
  const std::string lo = "/etc/systemd/network/lo.network.d/90-quor-dns.conf";
  const std::string eth = "/etc/systemd/network/80-eth.network.d/90-quor-dns.conf";

 private:
  std::string m_oldPath;
};

std::string DropIn(const std::string& dns) {
  return "# Name servers set on the appliance by hand (quor-webapi): they replace those of the\n"
         "# .network file, and no DHCP lease or router advertisement brings others.\n"
         "[Network]\nDNS=\n" + dns +
         "\n[DHCPv4]\nUseDNS=no\n\n[DHCPv6]\nUseDNS=no\n\n[IPv6AcceptRA]\nUseDNS=no\n";
}

}  // namespace

// Under resolved the servers in force are those resolved uses, never its
// local stub: "get" shows them and the internet test pings the first.
TEST(Dns, ResolvedServersAreItsUpstreamNeverTheStub) {
  NetworkdRoot n;
  EXPECT_EQ((std::vector<std::string>{"192.0.2.53", "192.0.2.54"}), Servers());
  EXPECT_EQ("192.0.2.53", First());
  // Servers set by hand are each link's: resolved lists them once a link.
  WriteFile(n.root("/run/systemd/resolve/resolv.conf"),
            "nameserver 192.0.2.77\nnameserver 192.0.2.78\nnameserver 192.0.2.77\nnameserver 192.0.2.78\n");
  EXPECT_EQ((std::vector<std::string>{"192.0.2.77", "192.0.2.78"}), Servers());
  ASSERT_EQ(0, unlink(n.root("/run/systemd/resolve/resolv.conf").c_str()));
  EXPECT_EQ(std::vector<std::string>{}, Servers());
  EXPECT_EQ("", First());
}

// Servers set by hand go into a drop-in for each network file networkd
// applies, replacing the file's own and every lease's, and networkd
// reloads; "static" pins the servers in force when none are set by hand
// yet; "auto" takes the drop-ins away so that the leases count again.
TEST(Dns, NetworkdKeepsServersSetByHandUntilAuto) {
  NetworkdRoot n;
  ASSERT_EQ(0, SetServers({"192.0.2.77", "2001:db8::77"}));
  EXPECT_EQ(DropIn("DNS=192.0.2.77 2001:db8::77\n"), ReadFile(n.root(n.lo)));
  EXPECT_EQ(ReadFile(n.root(n.lo)), ReadFile(n.root(n.eth)));
  EXPECT_EQ("reload\n", ReadFile(n.root("/networkctl.log")));
  // The resolver file stays resolved's link, the stub untouched.
  char link[128] = {};
  EXPECT_LT(0, readlink(n.root("/etc/resolv.conf").c_str(), link, sizeof link - 1));
  EXPECT_STREQ("../run/systemd/resolve/stub-resolv.conf", link);
  EXPECT_EQ("nameserver 127.0.0.53\noptions edns0 trust-ad\n", ReadFile(n.root("/run/systemd/resolve/stub-resolv.conf")));

  // Set by hand already: "static" keeps them as they are.
  ASSERT_EQ(0, QUORNetDNSModeSet("static"));
  EXPECT_EQ(DropIn("DNS=192.0.2.77 2001:db8::77\n"), ReadFile(n.root(n.lo)));
  EXPECT_EQ("reload\n", ReadFile(n.root("/networkctl.log")));

  ASSERT_EQ(0, QUORNetDNSModeSet("auto"));
  EXPECT_EQ(1, QLIBCFileCheckKeyValue("/etc/quorinfo.conf", "dns_mode", "auto", 0));
  EXPECT_EQ("<missing>", ReadFile(n.root(n.lo)));
  EXPECT_EQ("<missing>", ReadFile(n.root("/etc/systemd/network/80-eth.network.d/.90-quor-dns.conf.lock")));
  EXPECT_NE(0, access(n.root("/etc/systemd/network/80-eth.network.d").c_str(), F_OK));
  EXPECT_EQ("reload\nreload\n", ReadFile(n.root("/networkctl.log")));

  // "static" from the lease's servers: those in force are pinned.
  ASSERT_EQ(0, QUORNetDNSModeSet("static"));
  EXPECT_EQ(DropIn("DNS=192.0.2.53 192.0.2.54\n"), ReadFile(n.root(n.eth)));
  // An empty list: no server at all, none from a lease either.
  ASSERT_EQ(0, SetServers({}));
  EXPECT_EQ(DropIn(""), ReadFile(n.root(n.lo)));
  EXPECT_EQ("reload\nreload\nreload\nreload\n", ReadFile(n.root("/networkctl.log")));
}

// A reload that fails fails the call; "auto" then puts the old mode back.
TEST(Dns, NetworkdReloadFailureFailsAndKeepsTheMode) {
  NetworkdRoot n;
  ASSERT_EQ(0, QUORNetDNSModeSet("static"));
  WriteFile(n.root("/networkctl.fail"), "");
  EXPECT_EQ(-1, QUORNetDNSModeSet("auto"));
  EXPECT_EQ(QLIBC_ERR_EXEC, QLIBCErrGet());
  EXPECT_EQ(1, QLIBCFileCheckKeyValue("/etc/quorinfo.conf", "dns_mode", "static", 0));
  EXPECT_EQ(-1, SetServers({"192.0.2.88"}));
  EXPECT_EQ(QLIBC_ERR_EXEC, QLIBCErrGet());
}

// resolved whose links networkd does not configure is no stack the layer
// drives: refused as any other manager (ALinkedResolverFileIsRefused...).
TEST(Dns, ResolvedWithoutNetworkdLinksIsRefused) {
  NetworkdRoot n;
  for (const char* link : {"1", "7"}) ASSERT_EQ(0, unlink(n.root(std::string("/run/systemd/netif/links/") + link).c_str()));
  quor::test::ClearLog();
  EXPECT_EQ(-1, SetServers({"192.0.2.88"}));
  EXPECT_EQ(QLIBC_ERR_FAILED, QLIBCErrGet());
  EXPECT_TRUE(quor::test::Logged(n.root("/etc/resolv.conf") + " is managed by systemd-resolved"));
  EXPECT_EQ("<missing>", ReadFile(n.root("/networkctl.log")));
}
