// The netlink view against a real kernel, in a network namespace that main()
// makes: every change is seen by the very next call, an overrun still
// answers the truth, concurrent callers get answers that were true during
// their call, a forked child keeps to its own socket, and without netlink
// the layer reads the kernel directly.
#include <linux/filter.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/seccomp.h>
#include <net/if.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "exec.h"
#include "files.h"
#include "kernel_namespace.h"
#include "netlink_view.h"
#include "network_handler.h"
#include "qlibc.h"
#include "read_scope.h"
#include "quorwireless.h"
#include "routes.h"
#include "temp_root.h"

namespace {

using quor::network::Interface;
using quor::network::NetworkHandler;
using quor::platform::GetNetlinkViewStats;
using quor::test::Ip;
using quor::test::TempRoot;

std::string gNoNamespace;  // why the tests cannot run; "" inside a namespace
int gMonitor = -1;         // a link listener bound before the view's socket

std::string Gateway() {
  std::string gw = "<failed>";
  NetworkHandler::GetGateway(gw);
  return gw;
}

std::string GatewayInterface() {
  std::string name = "<failed>";
  NetworkHandler::GetGatewayInterface(name);
  return name;
}

std::string Gateway6() { return quorwireless::utils::GetDefaultRoute<10>(); }

// "ip/mask status" of the interface as Load reads it, "<none>" when there is
// no such interface.
std::string InterfaceSummary(const std::string& name) {
  Interface* i = Interface::CreateInterface(name);
  if (i == nullptr) return "<none>";
  std::string out = "<load failed>";
  if (i->Load() == 0) {
    const Json::Value info = i->GetInfo();
    out = info["ip"].asString() + "/" + info["mask"].asString() + " " + info["status"].asString();
  }
  Interface::DeleteInterface(i);
  return out;
}

// The default route as the kernel's own table in /proc shows it.
std::string ProcGateway(int family) {
  std::string text;
  const char* path = family == AF_INET ? "/proc/self/net/route" : "/proc/self/net/ipv6_route";
  if (quor::platform::ReadWholeFile(path, text) != 0) return "<unreadable>";
  quor::platform::DefaultRoute r = family == AF_INET ? quor::platform::ParseIPv4DefaultRoute(text)
                                                     : quor::platform::ParseIPv6DefaultRoute(text);
  return r.gateway + (family == AF_INET ? "@" + r.ifname : "");
}

// Forgets what the link listener has heard so far.
void ClearMonitor() {
  char buf[65536];
  while (recv(gMonitor, buf, sizeof buf, MSG_DONTWAIT) >= 0 || errno == ENOBUFS) {
  }
}

// Waits until the kernel has announced that `name` is up and running. The
// kernel hands a notification to the most recently bound listener first, so
// once this listener (bound before the view's socket) has it, the view has
// it too.
void AwaitRunning(const std::string& name) {
  const unsigned index = if_nametoindex(name.c_str());
  ASSERT_NE(0u, index);
  std::vector<char> buf(65536);
  for (;;) {
    struct pollfd p = {gMonitor, POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, -1));
    ssize_t n = recv(gMonitor, buf.data(), buf.size(), 0);
    if (n < 0 && errno == ENOBUFS) continue;
    ASSERT_GT(n, 0);
    int len = static_cast<int>(n);
    for (auto* h = reinterpret_cast<struct nlmsghdr*>(buf.data()); NLMSG_OK(h, len);
         h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type != RTM_NEWLINK) continue;
      const auto* m = static_cast<const struct ifinfomsg*>(NLMSG_DATA(h));
      if (static_cast<unsigned>(m->ifi_index) == index && (m->ifi_flags & IFF_UP) &&
          (m->ifi_flags & IFF_RUNNING)) {
        return;
      }
    }
  }
}

class NetlinkView : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gNoNamespace.empty()) GTEST_SKIP() << "netlink view tests skipped: " << gNoNamespace;
    // A clean network of two links for every test.
    for (const char* name : {"wan0", "wan9", "lan0"}) {
      if (if_nametoindex(name) != 0) {
        ASSERT_EQ(0, Ip({"link", "del", name}));
      }
    }
    ASSERT_EQ(0, Ip({"link", "set", "lo", "up"}));
    ASSERT_EQ(0, Ip({"link", "add", "wan0", "type", "veth", "peer", "name", "wan0-peer"}));
    ASSERT_EQ(0, Ip({"link", "set", "wan0-peer", "up"}));
    ASSERT_EQ(0, Ip({"link", "set", "wan0", "up"}));
    ASSERT_EQ(0, Ip({"addr", "add", "192.0.2.10/24", "dev", "wan0"}));
    ASSERT_EQ(0, Ip({"-6", "addr", "add", "2001:db8::10/64", "dev", "wan0", "nodad"}));
    ASSERT_EQ(0, Ip({"link", "add", "lan0", "type", "veth", "peer", "name", "lan0-peer"}));
    ASSERT_EQ(0, Ip({"link", "set", "lan0-peer", "up"}));
    ASSERT_EQ(0, Ip({"link", "set", "lan0", "up"}));
    ASSERT_EQ(0, Ip({"addr", "add", "198.51.100.10/24", "dev", "lan0"}));
    ASSERT_EQ(0, Ip({"-6", "addr", "add", "2001:db8:1::10/64", "dev", "lan0", "nodad"}));
    ASSERT_EQ(0, Ip({"route", "add", "default", "via", "192.0.2.1", "dev", "wan0"}));
    ASSERT_EQ(0, Ip({"-6", "route", "add", "default", "via", "2001:db8::1", "dev", "wan0"}));
  }
  TempRoot m_root;
};

TEST_F(NetlinkView, EveryChangeIsSeenByTheNextCall) {
  ASSERT_EQ("192.0.2.1", Gateway());  // the view is filled
  ASSERT_TRUE(GetNetlinkViewStats().active);
  struct Step {
    const char* change;
    std::function<void()> make;
    std::string gateway, gatewayInterface, gateway6, wan, lan;
  };
  const std::string wanUp = "192.0.2.10/255.255.255.0 connected";
  const std::string lanUp = "198.51.100.10/255.255.255.0 connected";
  const std::vector<Step> steps = {
      {"IPv4 default replaced",
       [] { ASSERT_EQ(0, Ip({"route", "replace", "default", "via", "192.0.2.2", "dev", "wan0"})); },
       "192.0.2.2", "wan0", "2001:db8::1", wanUp, lanUp},
      {"IPv4 default removed", [] { ASSERT_EQ(0, Ip({"route", "del", "default"})); }, "", "",
       "2001:db8::1", wanUp, lanUp},
      {"IPv4 default added on another link",
       [] {
         ASSERT_EQ(0, Ip({"route", "add", "default", "via", "198.51.100.1", "dev", "lan0", "metric", "10"}));
       },
       "198.51.100.1", "lan0", "2001:db8::1", wanUp, lanUp},
      {"a lower metric wins",
       [] {
         ASSERT_EQ(0, Ip({"route", "add", "default", "via", "192.0.2.1", "dev", "wan0", "metric", "5"}));
       },
       "192.0.2.1", "wan0", "2001:db8::1", wanUp, lanUp},
      {"an equal metric appended comes second",
       [] {
         ASSERT_EQ(0, Ip({"route", "append", "default", "via", "192.0.2.3", "dev", "wan0", "metric", "5"}));
       },
       "192.0.2.1", "wan0", "2001:db8::1", wanUp, lanUp},
      {"the first of equal metrics removed",
       [] {
         ASSERT_EQ(0, Ip({"route", "del", "default", "via", "192.0.2.1", "dev", "wan0", "metric", "5"}));
       },
       "192.0.2.3", "wan0", "2001:db8::1", wanUp, lanUp},
      {"a route in another table is not the main table's",
       [] {
         ASSERT_EQ(0, Ip({"route", "add", "default", "via", "192.0.2.4", "dev", "wan0", "table", "100"}));
       },
       "192.0.2.3", "wan0", "2001:db8::1", wanUp, lanUp},
      {"IPv6 default replaced",
       [] { ASSERT_EQ(0, Ip({"-6", "route", "replace", "default", "via", "2001:db8::2", "dev", "wan0"})); },
       "192.0.2.3", "wan0", "2001:db8::2", wanUp, lanUp},
      {"IPv6 default removed", [] { ASSERT_EQ(0, Ip({"-6", "route", "del", "default"})); },
       "192.0.2.3", "wan0", "", wanUp, lanUp},
      {"IPv6 default added",
       [] { ASSERT_EQ(0, Ip({"-6", "route", "add", "default", "via", "2001:db8:1::1", "dev", "lan0"})); },
       "192.0.2.3", "wan0", "2001:db8:1::1", wanUp, lanUp},
      {"address changed",
       [] {
         ASSERT_EQ(0, Ip({"addr", "add", "192.0.2.20/25", "dev", "wan0"}));
         ASSERT_EQ(0, Ip({"addr", "del", "192.0.2.10/24", "dev", "wan0"}));
       },
       "192.0.2.3", "wan0", "2001:db8:1::1", "192.0.2.20/255.255.255.128 connected", lanUp},
      {"last address removed",
       [] { ASSERT_EQ(0, Ip({"addr", "del", "192.0.2.20/25", "dev", "wan0"})); },
       // The routes through the link went with it, unannounced.
       "198.51.100.1", "lan0", "2001:db8:1::1", "/ connected", lanUp},
      {"gateway link down",
       [] { ASSERT_EQ(0, Ip({"link", "set", "lan0", "down"})); },
       // Its routes went with it, also unannounced.
       "", "", "", "/ connected", "198.51.100.10/255.255.255.0 disconnected"},
      {"link up with a route again",
       [] {
         ClearMonitor();
         ASSERT_EQ(0, Ip({"link", "set", "lan0", "up"}));
         AwaitRunning("lan0");
         ASSERT_EQ(0, Ip({"route", "add", "default", "via", "198.51.100.1", "dev", "lan0"}));
       },
       "198.51.100.1", "lan0", "", "/ connected", lanUp},
      {"gateway interface renamed",
       [] {
         ASSERT_EQ(0, Ip({"addr", "add", "192.0.2.10/24", "dev", "wan0"}));
         ASSERT_EQ(0, Ip({"link", "set", "wan0", "down"}));
         ASSERT_EQ(0, Ip({"link", "set", "wan0", "name", "wan9"}));
         ClearMonitor();
         ASSERT_EQ(0, Ip({"link", "set", "wan9", "up"}));
         AwaitRunning("wan9");
         ASSERT_EQ(0, Ip({"route", "replace", "default", "via", "192.0.2.1", "dev", "wan9"}));
       },
       "192.0.2.1", "wan9", "", "<none>", lanUp},
      {"multipath default: its first nexthop",
       [] {
         ASSERT_EQ(0, Ip({"route", "replace", "default", "nexthop", "via", "198.51.100.5", "dev", "lan0",
                          "nexthop", "via", "192.0.2.5", "dev", "wan9"}));
       },
       "198.51.100.5", "lan0", "", "<none>", lanUp},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.change);
    step.make();
    if (HasFatalFailure()) return;
    // In one read scope, as a "get" reads: its one look comes at a file
    // read, before the view is asked.
    QLIBCReadScopeBegin();
    QLIBCFileCheckKeyValue("/etc/quorinfo.conf", "dns_mode", "static", 0);
    EXPECT_EQ(step.gateway, Gateway());
    EXPECT_EQ(step.gatewayInterface, GatewayInterface());
    EXPECT_EQ(step.gateway6, Gateway6());
    EXPECT_EQ(step.wan, InterfaceSummary("wan0"));
    EXPECT_EQ(step.lan, InterfaceSummary("lan0"));
    QLIBCReadScopeEnd();
    // And just as the kernel's own tables show it.
    EXPECT_EQ(ProcGateway(AF_INET), Gateway() + "@" + GatewayInterface());
    EXPECT_EQ(ProcGateway(AF_INET6), Gateway6());
  }
  // The renamed link's address is labelled with its new name.
  EXPECT_EQ("192.0.2.10/255.255.255.0 connected", InterfaceSummary("wan9"));
  // A link is also known by an alternative name.
  ASSERT_EQ(0, Ip({"link", "property", "add", "dev", "lan0", "altname", "uplink0"}));
  EXPECT_EQ(quor::platform::ViewAnswer::kFound, quor::platform::ViewLink("uplink0", nullptr));
  EXPECT_EQ(quor::platform::ViewAnswer::kAbsent, quor::platform::ViewLink("uplink9", nullptr));
  EXPECT_TRUE(GetNetlinkViewStats().active);
}

// While nothing changes, a call costs its one look and no receive: each
// round in a read scope of its own looks exactly once.
TEST_F(NetlinkView, NothingChangedCostsOneLookAndNoReceive) {
  ASSERT_EQ("192.0.2.1", Gateway());
  ASSERT_EQ("192.0.2.10/255.255.255.0 connected", InterfaceSummary("wan0"));
  const size_t fds = std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {});
  const auto before = GetNetlinkViewStats();
  const unsigned long looks = quor::platform::ReadScopeLooks();
  for (int i = 0; i < 2000; ++i) {
    QLIBCReadScopeBegin();
    ASSERT_EQ("192.0.2.1", Gateway());
    ASSERT_EQ("192.0.2.10/255.255.255.0 connected", InterfaceSummary("wan0"));
    QLIBCReadScopeEnd();
  }
  const auto after = GetNetlinkViewStats();
  EXPECT_EQ(2000u, quor::platform::ReadScopeLooks() - looks);
  EXPECT_EQ(before.dumps, after.dumps);
  // A stray kernel announcement may cost a few.
  EXPECT_LT(after.receives - before.receives, 50u);
  EXPECT_EQ(fds, static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {})));
}

TEST_F(NetlinkView, OverrunStillAnswersTheTruth) {
  quor::platform::SetNetlinkViewReceiveBuffer(1);  // the kernel's smallest
  struct Restore {
    ~Restore() { quor::platform::SetNetlinkViewReceiveBuffer(0); }
  } restore;
  ASSERT_EQ("192.0.2.1", Gateway());
  const unsigned long overruns = GetNetlinkViewStats().overruns;
  // A burst far beyond the buffer, the default route changed in its midst.
  std::string batch;
  for (int i = 0; i < 300; ++i) {
    batch += "route add 10." + std::to_string(i / 200) + "." + std::to_string(i % 200) +
             ".0/24 via 192.0.2.1 dev wan0\n";
    if (i == 150) batch += "route replace default via 192.0.2.7 dev wan0\n";
  }
  batch += "address add 192.0.2.77/24 dev wan0 label wan0:7\n";
  const std::string file = m_root("/burst");
  quor::test::WriteFile(file, batch);
  ASSERT_EQ(0, Ip({"-batch", file}));
  EXPECT_EQ("192.0.2.7", Gateway());
  EXPECT_GT(GetNetlinkViewStats().overruns, overruns);
  EXPECT_EQ("192.0.2.10/255.255.255.0 connected", InterfaceSummary("wan0"));
}

TEST_F(NetlinkView, ConcurrentCallersWhileRoutesFlap) {
  // State k of the flapping: the gateway it leaves in the kernel.
  auto stateGateway = [](int k) { return k % 3 == 2 ? std::string() : "192.0.2." + std::to_string(1 + k % 3); };
  std::atomic<int> version{0};  // states completed; state `version` is in force or coming
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::atomic<long> calls{0};
  std::vector<std::string> last(6);
  std::vector<std::thread> readers;
  for (size_t t = 0; t < last.size(); ++t) {
    readers.emplace_back([&, t] {
      while (!stop.load()) {
        const int from = version.load();
        const std::string got = Gateway();
        const int to = version.load();
        // Some state in force during the call: the one at its start, one
        // completed during it, or the one being made at its end.
        bool seen = false;
        for (int k = from; k <= to + 1 && !seen; ++k) seen = got == stateGateway(k);
        if (!seen) ++wrong;
        ++calls;
      }
      last[t] = Gateway();
    });
  }
  const int changes = 90;
  for (int k = 1; k <= changes; ++k) {
    const std::string gw = stateGateway(k);
    const int rc = gw.empty() ? Ip({"route", "del", "default"})
                              : Ip({"route", "replace", "default", "via", gw, "dev", "wan0"});
    ASSERT_EQ(0, rc) << k;
    version.store(k);
  }
  stop = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(0, wrong.load()) << "of " << calls.load() << " calls";
  for (const std::string& answer : last) EXPECT_EQ(stateGateway(changes), answer);
  EXPECT_EQ(stateGateway(changes), Gateway());
}

TEST_F(NetlinkView, ForkedChildKeepsToItsOwnSocket) {
  ASSERT_EQ("192.0.2.1", Gateway());
  const unsigned long dumps = GetNetlinkViewStats().dumps;
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Had the child read the parent's socket, the parent would miss these.
    bool ok = Gateway() == "192.0.2.1" &&
              Ip({"route", "replace", "default", "via", "192.0.2.5", "dev", "wan0"}) == 0 &&
              Gateway() == "192.0.2.5" &&
              Ip({"route", "replace", "default", "via", "192.0.2.6", "dev", "wan0"}) == 0 &&
              Gateway() == "192.0.2.6" && GetNetlinkViewStats().dumps > dumps;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  // The parent learns both changes from its own notifications, no dump.
  EXPECT_EQ("192.0.2.6", Gateway());
  EXPECT_EQ(dumps, GetNetlinkViewStats().dumps);
}

// A seccomp filter that refuses netlink sockets (and inotify) in the calling
// process; false where seccomp is not to be had.
bool RefuseNetlink() {
  struct sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 0, 3),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAFNOSUPPORT),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_inotify_init1, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog prog = {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

TEST_F(NetlinkView, WithoutNetlinkTheKernelIsReadDirectly) {
  ASSERT_EQ(0, Ip({"addr", "add", "192.0.2.30/24", "dev", "wan0", "label", "wan0:1"}));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (!RefuseNetlink()) _exit(2);
    bool ok = Gateway() == "192.0.2.1" && GatewayInterface() == "wan0" &&
              Gateway6() == "2001:db8::1" &&
              InterfaceSummary("wan0") == "192.0.2.10/255.255.255.0 connected" &&
              InterfaceSummary("nosuch0") == "<none>" && !GetNetlinkViewStats().active;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no seccomp here";
  EXPECT_EQ(0, WEXITSTATUS(status));
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists: unshare(CLONE_NEWUSER) needs a single thread.
  std::string hostNetNs;
  gNoNamespace = quor::test::EnterNamespaces(hostNetNs);
  if (gNoNamespace.empty()) {
    gMonitor = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    struct sockaddr_nl sa = {};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = RTMGRP_LINK;
    if (gMonitor < 0 || bind(gMonitor, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) != 0) {
      gNoNamespace = std::string("no rtnetlink socket: ") + std::strerror(errno);
    }
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
