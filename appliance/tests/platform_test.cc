// Pure helpers and the file-backed services: host-name rule, address kind,
// string lists, event log, hooks, journal, service-restart guard, service
// control, high availability, route parsing, configured gateway, PPPoE.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <json/reader.h>
#include <gtest/gtest.h>

#include "network_handler.h"
#include "qlibc.h"
#include "quor_net.h"
#include "quorwireless.h"
#include "routes.h"
#include "temp_root.h"

namespace {

using quor::network::Interface;
using quor::network::NetworkHandler;
using quor::test::ReadFile;
using quor::test::TempRoot;
using quor::test::WriteFile;

// Checks the pure helpers against literal inputs, and the services by calling them and then
// reading the files they leave. Tests that touch files construct a TempRoot first: services are
// given plain paths such as /etc/hosts, while root(path) gives the place where the test itself
// reads or writes the same file. After a failing call the reason is read from QLIBCErrGet or from
// the handler's error code and data, before another call can replace it.
TEST(Hostname, RuleTable) {
  // 63 characters is the longest name accepted and 64 the shortest refused for length. Both
  // strings must outlive the table, which holds only their c_str() pointers.
  const std::string l63(63, 'a'), l64(64, 'a');
  const struct {
    const char* name;
    int ok;
  } cases[] = {
      {"quor", 1},         {"Q", 1},          {"a-b", 1},        {"123", 1},
      {"nas-01", 1},       {l63.c_str(), 1},  {l64.c_str(), 0},  {"", 0},
      {"-quor", 0},        {"quor-", 0},      {"-", 0},          {"quor.lan", 0},
      {"quor_1", 0},       {"quor 1", 0},     {"qu\xc3\xb6r", 0}, {"a\nb", 0},
      {"quor;reboot", 0},  {nullptr, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.ok, BlQLIBIsHostname(c.name)) << (c.name ? c.name : "(null)");
  }
}

// The result is 4 or 6 for a bare address and 0 for anything else. A leading zero, a zone such as
// %eth0, a prefix length or a leading space is enough to give 0, and an IPv4-mapped address counts
// as 6.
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

TEST(SzList, GrowsPastItsFirstSizeAndKeepsOrder) {
  EXPECT_EQ(nullptr, QLIBCSzListAlloc(0));
  // The argument is a size in bytes, not a number of strings. Push takes the address of the
  // pointer, so a list that grows can be replaced; go on with the updated pointer, not an older
  // copy.
  PQLIBC_SZLIST list = QLIBCSzListAlloc(10);
  ASSERT_NE(nullptr, list);
  EXPECT_EQ(0, list->nItem);
  EXPECT_EQ(0, QLIBCSzListPush(&list, "abcd"));   // 5 bytes
  EXPECT_EQ(0, QLIBCSzListPush(&list, "efgh"));   // 10 bytes: the first size
  EXPECT_EQ(0, QLIBCSzListPush(&list, "ijklmnopqrstuvwxyz"));  // grows
  EXPECT_EQ(0, QLIBCSzListPush(&list, ""));
  EXPECT_EQ(4, list->nItem);
  // Each string costs its length plus the terminating NUL, so the 18 letters take 19 bytes and the
  // empty string 1, 30 in all against the first size of 10.
  EXPECT_GE(list->nSize, 5 + 5 + 19 + 1);
  EXPECT_STREQ("abcd", QLIBCSzListGet(list, 0));
  EXPECT_STREQ("efgh", QLIBCSzListGet(list, 1));
  EXPECT_STREQ("ijklmnopqrstuvwxyz", QLIBCSzListGet(list, 2));
  EXPECT_STREQ("", QLIBCSzListGet(list, 3));
  // Valid indexes run from 0 to nItem - 1; an index past the end or below zero gives null.
  EXPECT_EQ(nullptr, QLIBCSzListGet(list, 4));
  EXPECT_EQ(nullptr, QLIBCSzListGet(list, -1));
  QLIBCSzListFree(list);
  QLIBCSzListFree(nullptr);
  // 100 strings of 2 bytes need 200, which fits in 512, so this part checks the count and the last
  // index without needing growth.
  PQLIBC_SZLIST many = QLIBCSzListAlloc(512);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(0, QLIBCSzListPush(&many, "x"));
  EXPECT_EQ(100, many->nItem);
  EXPECT_STREQ("x", QLIBCSzListGet(many, 99));
  QLIBCSzListFree(many);
}

TEST(Events, OneLinePerEventWithTimeAndCode) {
  TempRoot root;
  ASSERT_EQ(0, QUORLogSet1(2, 1, QUOR_EVENT_HOSTNAME_CHANGED, "old", "new", "", nullptr));
  // A raw newline in an argument would split one event over two lines, so it must be written as
  // backslash n. Quotes are escaped too, because they delimit the arguments.
  ASSERT_EQ(0, QUORLogSet1(2, 1, QUOR_EVENT_DNS_CHANGED, "a\nb", "\"q\"", "", ""));
  std::string log = ReadFile(root("/var/log/quor/events.log"));
  size_t nl = log.find('\n');
  ASSERT_NE(std::string::npos, nl);
  std::string first = log.substr(0, nl), second = log.substr(nl + 1);
  // The time stamp fills indexes 0 to 19. Comparing the rest from index 20 keeps the test
  // independent of the clock.
  EXPECT_EQ(' ', first[20]) << first;  // 2025-01-31T12:00:00Z
  EXPECT_EQ('Z', first[19]) << first;
  // The null fourth argument is written as an empty quoted string, just like the empty third one,
  // so a line has four arguments either way.
  EXPECT_EQ(" level=2 category=1 code=0x11801100 \"old\" \"new\" \"\" \"\"", first.substr(20));
  EXPECT_EQ(" level=2 category=1 code=0x11801103 \"a\\nb\" \"\\\"q\\\"\" \"\" \"\"\n", second.substr(20));
}

TEST(Hooks, RunInNameOrderWithActionAndValue) {
  TempRoot root;
  const std::string dir = root("/usr/quor/hooks/arp_ignore_change.d");
  const std::string out = root("/order");
  // The numbers are chosen to fall around 10-record and 20-state, which are already in the folder.
  // The scripts are written out of order, so the order of the output must come from their names.
  WriteFile(dir + "/30-third", "#!/bin/sh\necho \"30 $*\" >> " + out + "\n", true);
  WriteFile(dir + "/05-first", "#!/bin/sh\necho \"05 $*\" >> " + out + "\n", true);
  WriteFile(dir + "/15-not-executable", "#!/bin/sh\necho 15 >> " + out + "\n", false);
  WriteFile(dir + "/.hidden", "#!/bin/sh\necho hidden >> " + out + "\n", true);
  {
    quorwireless::hook::ArpIgnoreChangeHook hook(true);
    EXPECT_EQ(0, hook.ExecHook(quorwireless::hook::PLUGIN_ACTION_POST_CHANGE));
  }
  // A hook receives the action number and then the value, with true passed as yes. Neither the
  // script without the execute bit nor the dot file leaves a line.
  EXPECT_EQ("05 5 yes\n30 5 yes\n", ReadFile(out));
  EXPECT_EQ("yes\n", ReadFile(root("/var/lib/quor/arp_ignore.state")));  // 20-state
  EXPECT_NE(std::string::npos,
            ReadFile(root("/var/log/quor/hooks.log")).find("action=5 value=yes"));  // 10-record
}

TEST(Hooks, OneFailureFailsButEveryHookRuns) {
  TempRoot root;
  const std::string dir = root("/usr/quor/hooks/arp_ignore_change.d");
  const std::string out = root("/ran");
  WriteFile(dir + "/01-fails", "#!/bin/sh\necho fail >> " + out + "\nexit 4\n", true);
  WriteFile(dir + "/99-last", "#!/bin/sh\necho last >> " + out + "\n", true);
  quorwireless::hook::ArpIgnoreChangeHook hook(false);
  // The failure of 01-fails is kept until the whole folder has run, so 99-last still writes its
  // line and the caller gets one negative result with QLIBC_ERR_EXEC.
  EXPECT_LT(hook.ExecHook(quorwireless::hook::PLUGIN_ACTION_PRE_CHANGE), 0);
  EXPECT_EQ(QLIBC_ERR_EXEC, QLIBCErrGet());
  EXPECT_EQ("fail\nlast\n", ReadFile(out));
}

TEST(Hooks, NoHookFolderIsNoHook) {
  TempRoot root;
  std::filesystem::remove_all(root("/usr/quor/hooks"));
  quorwireless::hook::ArpIgnoreChangeHook hook(true);
  // A missing folder counts as success, so a change can go ahead on a system that has no hooks.
  EXPECT_EQ(0, hook.ExecHook(quorwireless::hook::PLUGIN_ACTION_PRE_CHANGE));
}

TEST(Journal, OneJsonLinePerCall) {
  TempRoot root;
  const std::string journal = root("/journal.jsonl");
  // The variable takes effect, and stops taking effect, within the running process: the calls
  // after this are recorded and the one after unsetenv is not.
  setenv("QUOR_JOURNAL", journal.c_str(), 1);
  QLIBCFileCheckKeyValue("/etc/quorinfo.conf", "dns_mode", "auto", 0);
  QLIBCExec("quor-no-such-program", "a", nullptr, nullptr, nullptr);
  unsetenv("QUOR_JOURNAL");
  QLIBCExec("true", nullptr, nullptr, nullptr, nullptr);  // not journaled
  std::ifstream in(journal);
  std::string line;
  Json::Value v;
  Json::CharReaderBuilder b;
  std::string errs;
  ASSERT_TRUE(std::getline(in, line));
  std::istringstream s1(line);
  ASSERT_TRUE(Json::parseFromStream(b, s1, &v, &errs)) << line;
  EXPECT_EQ("QLIBCFileCheckKeyValue", v["call"].asString());
  EXPECT_EQ("dns_mode", v["args"][1].asString());
  EXPECT_EQ(1, v["result"].asInt());
  ASSERT_TRUE(std::getline(in, line));
  std::istringstream s2(line);
  ASSERT_TRUE(Json::parseFromStream(b, s2, &v, &errs)) << line;
  EXPECT_EQ("QLIBCExec", v["call"].asString());
  // The program name and "a" are recorded; the null arguments that fill up the call are not.
  EXPECT_EQ(2u, v["args"].size());
  // A program that cannot be started still leaves a line, with its failing result.
  EXPECT_EQ(-1, v["result"].asInt());
  EXPECT_FALSE(std::getline(in, line));
}

TEST(ServiceGuard, AllowWithoutHoldIsHarmless) {
  TempRoot root;
  EXPECT_EQ(0, NetworkHandler::AllowServiceRestart());
  EXPECT_EQ(0, NetworkHandler::WaitServiceRestart());
  EXPECT_EQ(0, NetworkHandler::PreventServiceRestart(0));
  EXPECT_EQ(0, NetworkHandler::WaitServiceRestart());  // own hold: no wait
  EXPECT_EQ(0, NetworkHandler::AllowServiceRestart());
  // The hold was already given up, so this second release has nothing to undo and still returns 0.
  // Cleanup code can therefore release without knowing whether it holds the guard.
  EXPECT_EQ(0, NetworkHandler::AllowServiceRestart());
}

// Six threads each take the guard five times. The counter inside goes up once the guard is held
// and down before it is released, so a peak above 1 would mean that two threads held it together.
TEST(ServiceGuard, SerialisesThreads) {
  TempRoot root;
  std::atomic<int> inside{0}, maxInside{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 5; ++k) {
        ASSERT_EQ(0, NetworkHandler::WaitServiceRestart());
        ASSERT_EQ(0, NetworkHandler::PreventServiceRestart(0x200000));
        int now = ++inside;
        int seen = maxInside.load();
        // Raises the peak to now unless it is already as high. When the exchange fails, seen is
        // reloaded with the current value, so the loop ends as soon as another thread has stored
        // an equal or larger peak.
        while (now > seen && !maxInside.compare_exchange_weak(seen, now)) {
        }
        // Staying inside for a moment gives the other threads time to overlap if the guard lets
        // them.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        --inside;
        ASSERT_EQ(0, NetworkHandler::AllowServiceRestart());
      }
    });
  }
  // The lambdas use the local counters by reference, so the threads must end before the peak is
  // read and the counters go out of scope.
  for (auto& t : threads) t.join();
  EXPECT_EQ(1, maxInside.load());
}

TEST(ServiceGuard, SerialisesProcesses) {
  TempRoot root;
  // Two pipes fix the order: the child takes the guard and reports it, then the parent sends its
  // byte, and only then does the child start its 200 ms delay.
  int toParent[2], toChild[2];
  ASSERT_EQ(0, pipe(toParent));
  ASSERT_EQ(0, pipe(toChild));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    NetworkHandler::PreventServiceRestart(0);
    char c = 'h';
    if (write(toParent[1], &c, 1) != 1) _exit(1);
    if (read(toChild[0], &c, 1) != 1) _exit(1);
    usleep(200 * 1000);
    NetworkHandler::AllowServiceRestart();
    // Leaves the child without running the destructors or exit handlers copied from the parent,
    // TempRoot's among them.
    _exit(0);
  }
  char c;
  ASSERT_EQ(1, read(toParent[0], &c, 1));  // the child holds the guard
  ASSERT_EQ(1, write(toChild[1], "g", 1));
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(0, NetworkHandler::WaitServiceRestart());
  auto waited = std::chrono::steady_clock::now() - start;
  // The clock starts just after the byte is sent, when the child may already be sleeping. Asking
  // for 150 of the 200 ms allows for that gap.
  EXPECT_GE(waited, std::chrono::milliseconds(150));
  ASSERT_EQ(0, NetworkHandler::PreventServiceRestart(0));
  // QLIBNetService from the holder itself does not wait for its own hold.
  QLIB_NET_SERVICE_OPT opt{0, QLIB_NET_SERVICE_OPT_HOSTNAME_CHANGED, 0, 0};
  EXPECT_EQ(0, QLIBNetService(QLIB_NET_SERVICE_HOSTNAME, QLIB_NET_SERVICE_RELOAD, &opt));
  ASSERT_EQ(0, NetworkHandler::AllowServiceRestart());
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(toParent[0]); close(toParent[1]); close(toChild[0]); close(toChild[1]);
}

TEST(NetService, HostnameServiceWritesHostsLine) {
  TempRoot root;
  // The name is that of the machine running the test, so the expected hosts text is built from it.
  char name[64] = {};
  ASSERT_EQ(0, QUORLnxGetHostname(name));
  QLIB_NET_SERVICE_OPT opt{0, QLIB_NET_SERVICE_OPT_HOSTNAME_CHANGED, 0, 0};
  ASSERT_EQ(0, QLIBNetService(QLIB_NET_SERVICE_HOSTNAME, QLIB_NET_SERVICE_RELOAD, &opt));
  EXPECT_EQ(std::string("127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n127.0.1.1\t") +
                name + "\n",
            ReadFile(root("/etc/hosts")));
  EXPECT_EQ(1, QLIBCFileCheckKeyValue("/var/run/quor/services/hostname", "last_flags", "0x2", 0));
  ASSERT_EQ(0, QLIBNetService(QLIB_NET_SERVICE_HOSTNAME, QLIB_NET_SERVICE_STOP, nullptr));
  EXPECT_EQ("127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n",
            ReadFile(root("/etc/hosts")));
  EXPECT_EQ(1, QLIBCFileCheckKeyValue("/var/run/quor/services/hostname", "state", "stopped", 0));
  // An empty service mask is a successful call with nothing to do, whereas an unknown service bit
  // or an unknown action is refused.
  EXPECT_EQ(0, QLIBNetService(0, QLIB_NET_SERVICE_RELOAD, nullptr));
  EXPECT_LT(QLIBNetService(0x1, QLIB_NET_SERVICE_RELOAD, nullptr), 0);
  EXPECT_LT(QLIBNetService(QLIB_NET_SERVICE_HOSTNAME, 9, nullptr), 0);
  EXPECT_EQ(QLIBC_ERR_INVALID_ARG, QLIBCErrGet());
}

TEST(HighAvailability, RunningWhenThePidFileNamesALiveProcess) {
  TempRoot root;
  EXPECT_EQ(0, QUORHAIsRunning());
  // The test's own process is certain to be alive.
  WriteFile(root("/var/run/quorha.pid"), std::to_string(getpid()) + "\n");
  EXPECT_NE(0, QUORHAIsRunning());
  EXPECT_EQ(0, quor::test::Run(root("/usr/quor/quorha/etc.defaults/rc.ha"), {"status"}));
  // This is above the highest process id Linux can give out, so the file is certain to be stale. A
  // stale file and unreadable content both count as not running.
  WriteFile(root("/var/run/quorha.pid"), "999999999\n");
  EXPECT_EQ(0, QUORHAIsRunning());
  WriteFile(root("/var/run/quorha.pid"), "garbage");
  EXPECT_EQ(0, QUORHAIsRunning());
  EXPECT_NE(0, quor::test::Run(root("/usr/quor/quorha/etc.defaults/rc.ha"), {"status"}));
  // An unknown command has its own exit status, 2. Run is given the real path of the script, while
  // QLIBCExec below takes the plain one.
  EXPECT_EQ(2, quor::test::Run(root("/usr/quor/quorha/etc.defaults/rc.ha"), {"bogus"}));
  EXPECT_EQ(0, QLIBCExec("/usr/quor/quorha/etc.defaults/rc.ha", "update-etc-hosts", nullptr,
                         nullptr, nullptr));
}

TEST(StandIns, UnderstoodOrRefused) {
  TempRoot root;
  EXPECT_EQ(0, QLIBCExec("/usr/quor/sbin/quornetdtool", "--enable-multi-gateway", nullptr, nullptr, nullptr));
  EXPECT_EQ(0, QLIBCExec("/usr/quor/sbin/quornetdtool", "--disable-multi-gateway-v6", nullptr, nullptr, nullptr));
  // The IPv4 and IPv6 settings are kept in separate files, so switching one off leaves the other
  // on.
  EXPECT_EQ("yes\n", ReadFile(root("/var/lib/quor/netd/multi_gateway")));
  EXPECT_EQ("no\n", ReadFile(root("/var/lib/quor/netd/multi_gateway_v6")));
  EXPECT_LT(QLIBCExec("/usr/quor/sbin/quornetdtool", "--frobnicate", nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(0, QLIBCExec("/usr/libexec/net/interface_policy_routing.sh", "--webapi-start", nullptr, nullptr, nullptr));
  EXPECT_EQ("started\n", ReadFile(root("/var/lib/quor/policy_routing.state")));
  EXPECT_EQ(0, QLIBCExec("/usr/libexec/net/interface_policy_routing.sh", "--webapi-stop", nullptr, nullptr, nullptr));
  EXPECT_EQ("stopped\n", ReadFile(root("/var/lib/quor/policy_routing.state")));
  EXPECT_LT(QLIBCExec("/usr/libexec/net/interface_policy_routing.sh", "--webapi-restart", nullptr, nullptr, nullptr), 0);
}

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
  // A point-to-point link can have a default route without a gateway, so callers must test found
  // and not whether gateway is empty.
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
  // The first row has prefix length 40 in hex, which is 64, so it is no default route. The second
  // has length 00 and a next hop. The lo row also has length 00, but carries the reject flag and
  // alone gives no route.
  quor::platform::DefaultRoute r = quor::platform::ParseIPv6DefaultRoute(table);
  ASSERT_TRUE(r.found);
  EXPECT_EQ("2001:db8::1", r.gateway);
  EXPECT_EQ("eth0", r.ifname);
  EXPECT_FALSE(quor::platform::ParseIPv6DefaultRoute(z + " 00 " + z + " 00 " + z +
                                                     " ffffffff 1 0 00200200 lo\n")
                   .found);
}

TEST(Gateway, ConfiguredGatewayKey) {
  TempRoot root;
  std::string gw = "untouched";
  ASSERT_EQ(0, NetworkHandler::GetGatewayFromConfig(gw));
  EXPECT_EQ("", gw);
  ASSERT_EQ(0, QLIBCFileSetKeyValue("/etc/quorinfo.conf", "gateway", "192.0.2.1", "%s=\"%s\"\n"));
  ASSERT_EQ(0, NetworkHandler::GetGatewayFromConfig(gw));
  EXPECT_EQ("192.0.2.1", gw);
  ASSERT_EQ(0, QLIBCFileSetKeyValue("/etc/quorinfo.conf", "gateway", "not-an-address", "%s=\"%s\"\n"));
  // A refused value leaves gw alone, so the address read before is still there, while an absent
  // key does overwrite it with an empty string.
  EXPECT_LT(NetworkHandler::GetGatewayFromConfig(gw), 0);
  EXPECT_EQ("192.0.2.1", gw);
  EXPECT_EQ(4300, NetworkHandler::GetErrorCode());
  Json::Value data = NetworkHandler::GetErrorData();
  EXPECT_EQ("GetGatewayFromConfig", data["call"].asString());
  EXPECT_EQ(QLIBC_ERR_BAD_VALUE, data["qlibc_code"].asInt());
  std::remove(root("/etc/quorinfo.conf").c_str());
  EXPECT_LT(NetworkHandler::GetGatewayFromConfig(gw), 0);
  // Handler errors are per thread.
  int other = -1;
  // The new thread has made no failing call, so it sees 0 although this thread's last lookup
  // failed. The join comes before other is read.
  std::thread([&] { other = NetworkHandler::GetErrorCode(); }).join();
  EXPECT_EQ(0, other);
}

TEST(Interfaces, UnknownNamesGiveNoObject) {
  TempRoot root;
  EXPECT_EQ(nullptr, Interface::CreateInterface("quor-no-such0"));
  EXPECT_EQ(nullptr, Interface::CreateInterface(""));
  // A name that would walk out of a folder if used as part of a path gives no object either.
  EXPECT_EQ(nullptr, Interface::CreateInterface("../../etc"));
  Interface::DeleteInterface(nullptr);
  Interface* lo = Interface::CreateInterface("lo");
  ASSERT_NE(nullptr, lo);
  // Load comes before GetInfo and can fail on its own, so creating the object does not prove that
  // its data could be read.
  ASSERT_EQ(0, lo->Load());
  Json::Value info = lo->GetInfo();
  EXPECT_EQ("lo", info["ifname"].asString());
  EXPECT_EQ("loopback", info["type"].asString());
  EXPECT_EQ("127.0.0.1", info["ip"].asString());
  EXPECT_EQ("255.0.0.0", info["mask"].asString());
  EXPECT_FALSE(info["use_dhcp"].asBool());
  Interface::DeleteInterface(lo);
}

TEST(Pppoe, NamedOnlyWhenConfigured) {
  TempRoot root;
  char buf[32] = "keep";
  EXPECT_LT(QUORPPPoeIntfGet(buf, sizeof buf), 0);
  EXPECT_EQ(QLIBC_ERR_NOT_FOUND, QLIBCErrGet());
  EXPECT_STREQ("keep", buf);
  // The name pppoe gives an object even when no PPPoE interface is configured; the lack of one
  // shows only in Load. The object must be deleted in either case.
  Interface* p = Interface::CreateInterface("pppoe");
  ASSERT_NE(nullptr, p);
  EXPECT_LT(p->Load(), 0);  // nothing configured
  Interface::DeleteInterface(p);
  ASSERT_EQ(0, QLIBCFileSetKeyValue("/etc/quorinfo.conf", "pppoe_ifname", "ppp0", "%s=\"%s\"\n"));
  ASSERT_EQ(0, QUORPPPoeIntfGet(buf, sizeof buf));
  EXPECT_STREQ("ppp0", buf);
  // "ppp0" needs 5 bytes with its NUL and only 3 are offered. The call fails and leaves the buffer
  // as it was, with no shortened name in it.
  char tiny[3] = "ab";
  EXPECT_LT(QUORPPPoeIntfGet(tiny, sizeof tiny), 0);
  EXPECT_STREQ("ab", tiny);
}

TEST(Hostname, GetFillsAtMost64Bytes) {
  char buf[QUOR_HOSTNAME_BUF_SIZE];
  // With no zero byte in the buffer beforehand, a terminator found inside it must have been
  // written by the call.
  std::memset(buf, 'x', sizeof buf);
  ASSERT_EQ(0, QUORLnxGetHostname(buf));
  EXPECT_LT(std::strlen(buf), sizeof buf);
  EXPECT_LT(QUORLnxGetHostname(nullptr), 0);
  EXPECT_LT(QUORLnxSetHostname("bad_name"), 0);  // refused before the kernel
  EXPECT_EQ(QLIBC_ERR_BAD_VALUE, QLIBCErrGet());
}

}  // namespace
