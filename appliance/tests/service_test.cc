// Service control and the high-availability state.
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "qlibc.h"
#include "quor_net.h"
#include "temp_root.h"

namespace {

using quor::test::ReadFile;
using quor::test::TempRoot;
using quor::test::WriteFile;

// The 127.0.1.1 line is the host name's, and only that line: another
// address that begins with the same digits (127.0.1.10) is someone else's.
TEST(NetService, HostnameServiceWritesHostsLine) {
  TempRoot root;
  char name[64] = {};
  ASSERT_EQ(0, QUORLnxGetHostname(name));
  const std::string head = "127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n";
  const std::string neighbour = "127.0.1.10\tneighbour\n";
  WriteFile(root("/etc/hosts"), head + neighbour + "127.0.1.1\told-name\n");
  QLIB_NET_SERVICE_OPT opt{0, QLIB_NET_SERVICE_OPT_HOSTNAME_CHANGED, 0, 0};
  ASSERT_EQ(0, QLIBNetService(QLIB_NET_SERVICE_HOSTNAME, QLIB_NET_SERVICE_RELOAD, &opt));
  EXPECT_EQ(head + neighbour + "127.0.1.1\t" + name + "\n", ReadFile(root("/etc/hosts")));
  EXPECT_EQ(1, QLIBCFileCheckKeyValue("/var/run/quor/services/hostname", "last_flags", "0x2", 0));
  ASSERT_EQ(0, QLIBNetService(QLIB_NET_SERVICE_HOSTNAME, QLIB_NET_SERVICE_STOP, nullptr));
  EXPECT_EQ(head + neighbour, ReadFile(root("/etc/hosts")));
  EXPECT_EQ(1, QLIBCFileCheckKeyValue("/var/run/quor/services/hostname", "state", "stopped", 0));
  EXPECT_EQ(0, QLIBNetService(0, QLIB_NET_SERVICE_RELOAD, nullptr));
  EXPECT_LT(QLIBNetService(0x1, QLIB_NET_SERVICE_RELOAD, nullptr), 0);
  EXPECT_LT(QLIBNetService(QLIB_NET_SERVICE_HOSTNAME, 9, nullptr), 0);
  EXPECT_EQ(QLIBC_ERR_INVALID_ARG, QLIBCErrGet());
}

TEST(HighAvailability, RunningWhenThePidFileNamesALiveProcess) {
  TempRoot root;
  EXPECT_EQ(0, QUORHAIsRunning());
  WriteFile(root("/var/run/quorha.pid"), std::to_string(getpid()) + "\n");
  EXPECT_NE(0, QUORHAIsRunning());
  EXPECT_EQ(0, quor::test::Run(root("/usr/quor/quorha/etc.defaults/rc.ha"), {"status"}));
  WriteFile(root("/var/run/quorha.pid"), "999999999\n");
  EXPECT_EQ(0, QUORHAIsRunning());
  WriteFile(root("/var/run/quorha.pid"), "garbage");
  EXPECT_EQ(0, QUORHAIsRunning());
  EXPECT_NE(0, quor::test::Run(root("/usr/quor/quorha/etc.defaults/rc.ha"), {"status"}));
  EXPECT_EQ(2, quor::test::Run(root("/usr/quor/quorha/etc.defaults/rc.ha"), {"bogus"}));
  EXPECT_EQ(0, QLIBCExec("/usr/quor/quorha/etc.defaults/rc.ha", "update-etc-hosts", nullptr,
                         nullptr, nullptr));
}

}  // namespace
