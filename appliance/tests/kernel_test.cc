// Kernel-facing calls (host name, routes, interfaces, the ARP-ignore kernel
// switch, live policy routing), run only inside a new network and UTS
// namespace that main() makes before any test runs (inside a new user
// namespace when not root). Where none can be made every test is skipped
// with the reason.
#include <net/if.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "exec.h"
#include "kernel_namespace.h"
#include "network_handler.h"
#include "quor_net.h"
#include "quorwireless.h"
#include "qlibc.h"
#include "read_scope.h"
#include "temp_root.h"

namespace {

using quor::network::Interface;
using quor::network::NetworkHandler;
using quor::test::ReadFile;
using quor::test::TempRoot;

std::string gNoNamespace;  // why the tests cannot run; "" inside a namespace
std::string gHostNetNs;    // the network namespace main() started in

using quor::test::Ip;

class KernelNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gNoNamespace.empty()) GTEST_SKIP() << "kernel tests skipped: " << gNoNamespace;
    static bool ready = false;
    if (!ready) {
      ASSERT_EQ(0, Ip({"link", "set", "lo", "up"}));
      // veth pairs (dummy may be missing from the kernel); a link has
      // carrier only while its peer is up.
      ASSERT_EQ(0, Ip({"link", "add", "eth0", "type", "veth", "peer", "name", "eth0-peer"}));
      ASSERT_EQ(0, Ip({"link", "set", "eth0-peer", "up"}));
      ASSERT_EQ(0, Ip({"link", "set", "eth0", "up"}));
      ASSERT_EQ(0, Ip({"addr", "add", "192.0.2.10/24", "dev", "eth0"}));
      ASSERT_EQ(0, Ip({"-6", "addr", "add", "2001:db8::10/64", "dev", "eth0", "nodad"}));
      ASSERT_EQ(0, Ip({"route", "add", "default", "via", "192.0.2.1", "dev", "eth0"}));
      ASSERT_EQ(0, Ip({"-6", "route", "add", "default", "via", "2001:db8::1", "dev", "eth0"}));
      ASSERT_EQ(0, Ip({"link", "add", "eth1", "type", "veth", "peer", "name", "eth1-peer"}));  // down
      ASSERT_EQ(0, Ip({"addr", "add", "198.51.100.10/25", "dev", "eth1"}));
      ASSERT_EQ(0, Ip({"link", "add", "ppp0", "type", "veth", "peer", "name", "ppp0-peer"}));
      ASSERT_EQ(0, Ip({"link", "set", "ppp0-peer", "up"}));
      ASSERT_EQ(0, Ip({"link", "set", "ppp0", "up"}));
      ASSERT_EQ(0, Ip({"addr", "add", "203.0.113.5/32", "dev", "ppp0"}));
      ready = true;
    }
  }
  TempRoot m_root;
};

TEST_F(KernelNamespace, HostnameIsSetInTheKernelAndKept) {
  ASSERT_EQ(0, QUORLnxSetHostname("nas-test-01"));
  char kernel[65] = {};
  ASSERT_EQ(0, gethostname(kernel, sizeof kernel - 1));
  EXPECT_STREQ("nas-test-01", kernel);
  char buf[QUOR_HOSTNAME_BUF_SIZE] = {};
  ASSERT_EQ(0, QUORLnxGetHostname(buf));
  EXPECT_STREQ("nas-test-01", buf);
  EXPECT_EQ("nas-test-01\n", ReadFile(m_root("/etc/hostname")));
  // A 63-character name fills the 64-byte buffer with its terminator.
  const std::string longest(63, 'h');
  ASSERT_EQ(0, QUORLnxSetHostname(longest.c_str()));
  ASSERT_EQ(0, QUORLnxGetHostname(buf));
  EXPECT_EQ(longest, buf);
}

// The name is kept per thread while the kernel reports no change of it:
// whoever changes it (this thread or another, a process writing the
// kernel's file, with the layer or without), the next read sees it, and a
// read scope reads it at most once.
TEST_F(KernelNamespace, HostnameChangedByAnyoneIsSeenByTheNextRead) {
  ASSERT_EQ(0, QUORLnxSetHostname("seen-0"));
  char buf[QUOR_HOSTNAME_BUF_SIZE] = {};
  ASSERT_EQ(0, QUORLnxGetHostname(buf));
  ASSERT_STREQ("seen-0", buf);
  // A thread that read the name before every change, and reads it after.
  std::string other;
  const auto otherReads = [&other] {
    char name[QUOR_HOSTNAME_BUF_SIZE] = {};
    other = QUORLnxGetHostname(name) == 0 ? name : "<failed>";
  };
  std::thread(otherReads).join();
  const struct {
    const char* name;
    std::function<void()> set;
  } changes[] = {
      {"seen-1", [] { ASSERT_EQ(0, sethostname("seen-1", 6)); }},
      {"seen-2", [] { std::thread([] { ASSERT_EQ(0, sethostname("seen-2", 6)); }).join(); }},
      {"seen-3", [] { ASSERT_EQ(0, quor::test::Run("sh", {"-c", "echo seen-3 > /proc/sys/kernel/hostname"})); }},
      {"seen-4", [] { ASSERT_EQ(0, QUORLnxSetHostname("seen-4")); }},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    change.set();
    const unsigned long looks = quor::platform::ReadScopeLooks();
    QLIBCReadScopeBegin();
    ASSERT_EQ(0, QUORLnxGetHostname(buf));
    EXPECT_STREQ(change.name, buf);
    ASSERT_EQ(0, QUORLnxGetHostname(buf));
    EXPECT_STREQ(change.name, buf);
    QLIBCReadScopeEnd();
    EXPECT_EQ(1u, quor::platform::ReadScopeLooks() - looks);
    std::thread(otherReads).join();
    EXPECT_EQ(change.name, other);
  }
}

TEST_F(KernelNamespace, HostnameThatCannotBeKeptIsNotSet) {
  ASSERT_EQ(0, QUORLnxSetHostname("before"));
  std::filesystem::remove_all(m_root("/etc"));
  quor::test::WriteFile(m_root("/etc"), "a file where the folder should be");
  EXPECT_LT(QUORLnxSetHostname("after"), 0);
  char kernel[65] = {};
  ASSERT_EQ(0, gethostname(kernel, sizeof kernel - 1));
  EXPECT_STREQ("before", kernel);  // put back
  char tooLong[70];
  std::memset(tooLong, 'a', sizeof tooLong);
  tooLong[69] = '\0';
  EXPECT_LT(QUORLnxSetHostname(tooLong), 0);
}

std::string KernelName() {
  char kernel[65] = {};
  gethostname(kernel, sizeof kernel - 1);
  return kernel;
}

// The name in the 127.0.1.1 line of the root's etc/hosts ("" for none).
std::string HostsName(const TempRoot& root) {
  std::istringstream hosts(ReadFile(root("/etc/hosts")));
  for (std::string line; std::getline(hosts, line);) {
    if (line.rfind("127.0.1.1\t", 0) == 0) return line.substr(10);
  }
  return "";
}

// A host-name change killed at random moments: while the kernel (what every
// reader takes for the name) is still old the change is not done, and
// sending the same name again, as a caller that compares with the kernel
// does, completes it; once the kernel is new, so are etc/hostname and the
// 127.0.1.1 line of etc/hosts.
TEST_F(KernelNamespace, HostnameChangeCutShortIsCompletedBySendingItAgain) {
  ASSERT_EQ(0, QUORLnxSetHostname("start"));
  std::mt19937 random(std::random_device{}());
  int cutShort = 0;
  for (int round = 0; round < 60; ++round) {
    const std::string target = "name-" + std::to_string(round);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(QUORLnxSetHostname(target.c_str()) == 0 ? 0 : 1);
    usleep(std::uniform_int_distribution<useconds_t>(0, 1500)(random));
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    SCOPED_TRACE("round " + std::to_string(round));
    if (KernelName() == target) {
      EXPECT_EQ(target + "\n", ReadFile(m_root("/etc/hostname")));
      EXPECT_EQ(target, HostsName(m_root));
      continue;
    }
    if (ReadFile(m_root("/etc/hostname")) == target + "\n" || HostsName(m_root) == target) ++cutShort;
    ASSERT_EQ(0, QUORLnxSetHostname(target.c_str()));
    EXPECT_EQ(target, KernelName());
    EXPECT_EQ(target + "\n", ReadFile(m_root("/etc/hostname")));
    EXPECT_EQ(target, HostsName(m_root));
  }
  std::printf("%d of 60 changes were cut short between the files and the kernel\n", cutShort);
}

// A write that fails puts back what was written before it; the kernel's
// name, written last, never changed. What cannot be put back (here the
// hosts line, refused again) keeps the change marked for the next start.
TEST_F(KernelNamespace, HostnameChangeThatFailsMidwayPutsTheFilesBack) {
  ASSERT_EQ(0, QUORLnxSetHostname("before"));
  ASSERT_EQ("before", HostsName(m_root));
  const std::string hosts = m_root("/etc/hosts");
  const std::string pending = m_root("/var/lib/quor/hostname.pending");
  const std::string kept = ReadFile(hosts);
  ASSERT_EQ(0, rename(hosts.c_str(), (hosts + ".kept").c_str()));
  ASSERT_EQ(0, mkfifo(hosts.c_str(), 0644));  // refused: the hosts line cannot be written
  EXPECT_LT(QUORLnxSetHostname("after"), 0);
  EXPECT_EQ(QLIBC_ERR_IO, QLIBCErrGet());
  EXPECT_EQ("before", KernelName());
  EXPECT_EQ("before\n", ReadFile(m_root("/etc/hostname")));
  EXPECT_EQ("after\n", ReadFile(pending));
  // With the service stopped (no 127.0.1.1 line) the change leaves etc/hosts alone.
  ASSERT_EQ(0, rename((hosts + ".kept").c_str(), hosts.c_str()));
  ASSERT_EQ(0, QLIBNetService(QLIB_NET_SERVICE_HOSTNAME, QLIB_NET_SERVICE_STOP, nullptr));
  const std::string stopped = ReadFile(hosts);
  ASSERT_EQ(0, QUORLnxSetHostname("after"));
  EXPECT_EQ(stopped, ReadFile(hosts));
  EXPECT_NE(kept, stopped);
  EXPECT_EQ("<missing>", ReadFile(pending));
}

TEST_F(KernelNamespace, DefaultRoutesAndGatewayInterface) {
  std::string gw, ifname;
  ASSERT_EQ(0, NetworkHandler::GetGateway(gw));
  EXPECT_EQ("192.0.2.1", gw);
  ASSERT_EQ(0, NetworkHandler::GetGatewayInterface(ifname));
  EXPECT_EQ("eth0", ifname);
  EXPECT_EQ("2001:db8::1", quorwireless::utils::GetDefaultRoute<10>());
  ASSERT_EQ(0, quorwireless::utils::RefreshGateway("GTYPE_V4"));
  EXPECT_EQ("gateway=\"192.0.2.1\"\nifname=\"eth0\"\n", ReadFile(m_root("/var/run/quor/gateway-v4")));
  ASSERT_EQ(0, quorwireless::utils::RefreshGateway("GTYPE_V6"));
  EXPECT_LT(quorwireless::utils::RefreshGateway("GTYPE_V5"), 0);

  // Without default routes: empty texts, and still success.
  ASSERT_EQ(0, Ip({"route", "del", "default"}));
  ASSERT_EQ(0, Ip({"-6", "route", "del", "default"}));
  ASSERT_EQ(0, NetworkHandler::GetGateway(gw));
  EXPECT_EQ("", gw);
  ASSERT_EQ(0, NetworkHandler::GetGatewayInterface(ifname));
  EXPECT_EQ("", ifname);
  EXPECT_EQ("", quorwireless::utils::GetDefaultRoute<10>());
  // A device default route (as over PPP) has an interface but no gateway.
  ASSERT_EQ(0, Ip({"route", "add", "default", "dev", "ppp0"}));
  ASSERT_EQ(0, NetworkHandler::GetGateway(gw));
  EXPECT_EQ("", gw);
  ASSERT_EQ(0, NetworkHandler::GetGatewayInterface(ifname));
  EXPECT_EQ("ppp0", ifname);
  ASSERT_EQ(0, Ip({"route", "del", "default"}));
  ASSERT_EQ(0, Ip({"route", "add", "default", "via", "192.0.2.1", "dev", "eth0"}));
  ASSERT_EQ(0, Ip({"-6", "route", "add", "default", "via", "2001:db8::1", "dev", "eth0"}));
}

TEST_F(KernelNamespace, InterfaceInfoFromTheKernelAndTheRoot) {
  Interface* eth0 = Interface::CreateInterface("eth0");
  ASSERT_NE(nullptr, eth0);
  ASSERT_EQ(0, eth0->Load());
  Json::Value info = eth0->GetInfo();
  EXPECT_EQ("eth0", info["ifname"].asString());
  EXPECT_EQ("192.0.2.10", info["ip"].asString());
  EXPECT_EQ("255.255.255.0", info["mask"].asString());
  EXPECT_EQ("ethernet", info["type"].asString());
  EXPECT_EQ("connected", info["status"].asString());
  EXPECT_TRUE(info["use_dhcp"].isBool());
  EXPECT_TRUE(info["use_dhcp"].asBool());  // ifcfg-eth0 of the template: BOOTPROTO="dhcp"
  Interface::DeleteInterface(eth0);

  Interface* eth1 = Interface::CreateInterface("eth1");
  ASSERT_NE(nullptr, eth1);
  ASSERT_EQ(0, eth1->Load());
  info = eth1->GetInfo();
  EXPECT_EQ("198.51.100.10", info["ip"].asString());
  EXPECT_EQ("255.255.255.128", info["mask"].asString());
  EXPECT_EQ("disconnected", info["status"].asString());
  EXPECT_FALSE(info["use_dhcp"].asBool());
  // Gone between creation and loading: Load fails, the data stays.
  ASSERT_EQ(0, Ip({"link", "del", "eth1"}));
  EXPECT_LT(eth1->Load(), 0);
  EXPECT_EQ("198.51.100.10", eth1->GetInfo()["ip"].asString());
  Interface::DeleteInterface(eth1);
  EXPECT_EQ(nullptr, Interface::CreateInterface("eth1"));
}

TEST_F(KernelNamespace, ChangedRouteIsSeenAtOnce) {
  std::string gw, ifname;
  ASSERT_EQ(0, NetworkHandler::GetGateway(gw));
  ASSERT_EQ("192.0.2.1", gw);
  ASSERT_EQ(0, Ip({"route", "replace", "default", "via", "192.0.2.2", "dev", "eth0"}));
  ASSERT_EQ(0, NetworkHandler::GetGateway(gw));
  EXPECT_EQ("192.0.2.2", gw);
  // A lower metric wins over the route of metric 0 only when it is lower.
  ASSERT_EQ(0, Ip({"route", "add", "default", "dev", "ppp0", "metric", "5"}));
  ASSERT_EQ(0, NetworkHandler::GetGatewayInterface(ifname));
  EXPECT_EQ("eth0", ifname);
  ASSERT_EQ(0, Ip({"route", "del", "default", "via", "192.0.2.2", "dev", "eth0"}));
  ASSERT_EQ(0, NetworkHandler::GetGatewayInterface(ifname));
  EXPECT_EQ("ppp0", ifname);
  ASSERT_EQ(0, Ip({"route", "del", "default", "dev", "ppp0"}));
  ASSERT_EQ(0, Ip({"route", "add", "default", "via", "192.0.2.1", "dev", "eth0"}));
}

TEST_F(KernelNamespace, InterfaceAddressIsTheFirstOneOfItsName) {
  ASSERT_EQ(0, Ip({"link", "add", "eth2", "type", "veth", "peer", "name", "eth2-peer"}));
  // An address labelled as an alias is not the interface's own.
  ASSERT_EQ(0, Ip({"addr", "add", "10.1.1.1/8", "dev", "eth2", "label", "eth2:1"}));
  Interface* eth2 = Interface::CreateInterface("eth2");
  ASSERT_NE(nullptr, eth2);
  ASSERT_EQ(0, eth2->Load());
  EXPECT_EQ("", eth2->GetInfo()["ip"].asString());
  EXPECT_EQ("", eth2->GetInfo()["mask"].asString());
  ASSERT_EQ(0, Ip({"addr", "add", "10.2.2.2/16", "dev", "eth2"}));
  ASSERT_EQ(0, Ip({"addr", "add", "10.2.2.3/16", "dev", "eth2"}));  // secondary
  ASSERT_EQ(0, Ip({"addr", "add", "172.16.0.1/12", "dev", "eth2"}));
  ASSERT_EQ(0, eth2->Load());
  EXPECT_EQ("10.2.2.2", eth2->GetInfo()["ip"].asString());
  EXPECT_EQ("255.255.0.0", eth2->GetInfo()["mask"].asString());
  // The primary goes with its secondary (no promotion by default).
  ASSERT_EQ(0, Ip({"addr", "del", "10.2.2.2/16", "dev", "eth2"}));
  ASSERT_EQ(0, eth2->Load());
  EXPECT_EQ("172.16.0.1", eth2->GetInfo()["ip"].asString());
  EXPECT_EQ("255.240.0.0", eth2->GetInfo()["mask"].asString());
  Interface::DeleteInterface(eth2);
  ASSERT_EQ(0, Ip({"link", "del", "eth2"}));
}

TEST_F(KernelNamespace, PppoeInterface) {
  ASSERT_EQ(0, QLIBCFileSetKeyValue("/etc/quorinfo.conf", "pppoe_ifname", "ppp0", "%s=\"%s\"\n"));
  char buf[32] = {};
  ASSERT_EQ(0, QUORPPPoeIntfGet(buf, sizeof buf));
  EXPECT_STREQ("ppp0", buf);
  Interface* p = Interface::CreateInterface("pppoe");
  ASSERT_NE(nullptr, p);
  ASSERT_EQ(0, p->Load());
  Json::Value info = p->GetInfo();
  EXPECT_EQ("ppp0", info["ifname"].asString());
  EXPECT_EQ("pppoe", info["type"].asString());
  EXPECT_EQ("203.0.113.5", info["ip"].asString());
  EXPECT_EQ("255.255.255.255", info["mask"].asString());
  EXPECT_FALSE(info["use_dhcp"].asBool());
  Interface::DeleteInterface(p);
}

TEST_F(KernelNamespace, ArpIgnoreKernelSwitch) {
  const char* path = "/proc/sys/net/ipv4/conf/all/arp_ignore";
  FILE* f = std::fopen(path, "w");
  if (f == nullptr) GTEST_SKIP() << path << " is not writable here: " << std::strerror(errno);
  ASSERT_EQ(1u, std::fwrite("1", 1, 1, f));
  std::fclose(f);
  EXPECT_EQ("1\n", ReadFile(path));
  f = std::fopen(path, "w");
  ASSERT_NE(nullptr, f);
  std::fwrite("0", 1, 1, f);
  std::fclose(f);
  EXPECT_EQ("0\n", ReadFile(path));
}

TEST_F(KernelNamespace, PolicyRoutingAndMultipleGatewaysAddAndRemoveRules) {
  // This namespace is not the machine's, so the programs act on its kernel.
  setenv("QUOR_HOST_NET_NS", gHostNetNs.c_str(), 1);
  const std::string shown = m_root("/shown");
  const auto show = [&shown](const std::string& what) {
    EXPECT_EQ(0, quor::platform::Spawn("sh", {"-c", what + " > " + shown}));
    return ReadFile(shown);
  };
  const std::string table = std::to_string(10000 + static_cast<int>(if_nametoindex("eth0")));
  const auto run = [](const char* program, const char* argument) {
    return QLIBCExec(program, argument, nullptr, nullptr, nullptr);
  };
  ASSERT_EQ(0, run("/usr/libexec/net/interface_policy_routing.sh", "--webapi-start"));
  EXPECT_NE(std::string::npos, show("ip -4 rule show pref 31000").find("from 192.0.2.10 lookup " + table));
  // The policy routing alone keeps replies on the interface's own subnet;
  // the gateway comes with multiple gateways.
  EXPECT_EQ("192.0.2.0/24 dev eth0 scope link \n", show("ip -4 route show table " + table));
  ASSERT_EQ(0, run("/usr/quor/sbin/quornetdtool", "--enable-multi-gateway"));
  EXPECT_NE(std::string::npos, show("ip -4 route show table " + table).find("default via 192.0.2.1 dev eth0"));
  ASSERT_EQ(0, run("/usr/libexec/net/interface_policy_routing.sh", "--webapi-stop"));
  EXPECT_NE(std::string::npos, show("ip -4 rule show pref 31000").find("lookup " + table));
  ASSERT_EQ(0, run("/usr/quor/sbin/quornetdtool", "--disable-multi-gateway"));
  EXPECT_EQ("", show("ip -4 rule show pref 31000"));
  EXPECT_EQ("", show("ip -4 route show table " + table + " 2>/dev/null"));
  EXPECT_EQ("stopped\n", ReadFile(m_root("/var/lib/quor/policy_routing.state")));
  EXPECT_NE(std::string::npos, ReadFile(m_root("/var/log/quor/policy_routing.log")).find("stopped live=yes"));
  unsetenv("QUOR_HOST_NET_NS");
}

// What a removed package leaves: no rule and no table, while the saved
// modes stay for a reinstall.
TEST_F(KernelNamespace, RoutingClearTakesRulesAndTablesAwayAndKeepsTheModes) {
  setenv("QUOR_HOST_NET_NS", gHostNetNs.c_str(), 1);
  const std::string shown = m_root("/shown");
  const auto show = [&shown](const std::string& what) {
    EXPECT_EQ(0, quor::platform::Spawn("sh", {"-c", "{ " + what + "; } > " + shown + " 2>/dev/null"}));
    return ReadFile(shown);
  };
  const std::string table = std::to_string(10000 + static_cast<int>(if_nametoindex("eth0")));
  ASSERT_EQ(0, QLIBCExec("/usr/quor/sbin/quornetdtool", "--enable-multi-gateway", nullptr, nullptr, nullptr));
  ASSERT_EQ(0, QLIBCExec("/usr/quor/sbin/quornetdtool", "--enable-multi-gateway-v6", nullptr, nullptr, nullptr));
  ASSERT_NE("", show("ip -4 rule show pref 31000; ip -6 rule show pref 31000"));
  ASSERT_NE("", show("ip -6 route show table " + table));
  ASSERT_EQ(0, QLIBCExec("/usr/quor/sbin/quorrouting", "clear", nullptr, nullptr, nullptr));
  EXPECT_EQ("", show("ip -4 rule show pref 31000; ip -6 rule show pref 31000"));
  EXPECT_EQ("", show("ip -4 route show table " + table + "; ip -6 route show table " + table));
  EXPECT_EQ("yes\n", ReadFile(m_root("/var/lib/quor/netd/multi_gateway")));
  EXPECT_EQ("yes\n", ReadFile(m_root("/var/lib/quor/netd/multi_gateway_v6")));
  // The next apply brings it back from the modes.
  ASSERT_EQ(0, QLIBCExec("/usr/quor/sbin/quorrouting", "apply", nullptr, nullptr, nullptr));
  EXPECT_NE(std::string::npos, show("ip -4 rule show pref 31000").find("from 192.0.2.10 lookup " + table));
  ASSERT_EQ(0, QLIBCExec("/usr/quor/sbin/quornetdtool", "--disable-multi-gateway", nullptr, nullptr, nullptr));
  ASSERT_EQ(0, QLIBCExec("/usr/quor/sbin/quornetdtool", "--disable-multi-gateway-v6", nullptr, nullptr, nullptr));
  unsetenv("QUOR_HOST_NET_NS");
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists: unshare(CLONE_NEWUSER) needs a single thread.
  gNoNamespace = quor::test::EnterNamespaces(gHostNetNs);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
