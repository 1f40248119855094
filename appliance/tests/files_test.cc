// The one rewrite rule for every file the layer and the appliance's programs
// keep: a temporary left by a killed writer is removed by the next writer of
// that file; anything but a regular file is refused without blocking.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files.h"
#include "log_capture.h"
#include "qlibc.h"
#include "quor_domain.h"
#include "quor_net.h"
#include "quorwireless.h"
#include "temp_root.h"

namespace {

using quor::test::ReadFile;

// Runs an appliance program (the test class has a Run of its own).
int Program(const std::string& path, const std::initializer_list<std::string>& args) {
  return quor::test::Run(path, args);
}
using quor::test::TempRoot;
using quor::test::WriteFile;

// The temporary a writer killed before its rename leaves beside `path`.
std::string TemporaryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".tmp";
}

TEST(FileRewrite, EveryWriterRemovesTheTemporaryAKilledOneLeft) {
  const struct {
    const char* writer;
    std::vector<const char*> files;  // appliance paths it rewrites
    std::function<int(const TempRoot&)> write;
  } cases[] = {
      {"QLIBCFileSetKeyValue", {"/etc/quorinfo.conf"},
       [](const TempRoot&) {
         return QLIBCFileSetKeyValue("/etc/quorinfo.conf", "arp_ignore", "yes", "%s=\"%s\"\n");
       }},
      {"QLIBNetService", {"/etc/hosts", "/var/run/quor/services/hostname"},
       [](const TempRoot&) { return QLIBNetService(QLIB_NET_SERVICE_HOSTNAME, QLIB_NET_SERVICE_RELOAD, nullptr); }},
      {"QUORNetDNSListSet", {"/etc/resolv.conf"},
       [](const TempRoot&) {
         PQLIBC_SZLIST list = QLIBCSzListAlloc(64);
         QLIBCSzListPush(&list, "192.0.2.53");
         const int rc = QUORNetDNSListSet(list);
         QLIBCSzListFree(list);
         return rc;
       }},
      {"QUORWinJoin1", {"/var/lib/quor/domain.conf"},
       [](const TempRoot&) {
         QUOR_WIN_JOIN join;
         std::memset(&join, 0, sizeof join);
         join.type = QUOR_WIN_JOIN_WORKGROUP;
         join.szName = "WORKGROUP";
         return QUORWinJoin1(&join);
       }},
      {"QUORSchedTaskRemove", {"/etc/quor/scheduler/tasks.conf"},
       [](const TempRoot&) { return QUORSchedTaskRemove(1); }},
      {"ArpIgnoreChangeHook (20-state)", {"/var/lib/quor/arp_ignore.state"},
       [](const TempRoot&) {
         quorwireless::hook::ArpIgnoreChangeHook hook(true);
         return hook.ExecHook(quorwireless::hook::PLUGIN_ACTION_POST_CHANGE);
       }},
      {"rc.ha update-etc-hosts", {"/etc/hosts"},
       [](const TempRoot& root) {
         return Program(root("/usr/quor/quorha/etc.defaults/rc.ha"), {"update-etc-hosts"});
       }},
      {"quordhcp-renew", {"/var/lib/quor/dhcp/resolv.dhcp", "/etc/resolv.conf"},
       [](const TempRoot& root) { return Program(root("/usr/quor/sbin/quordhcp-renew"), {"192.0.2.53"}); }},
      {"quornetdtool", {"/var/lib/quor/netd/multi_gateway"},
       [](const TempRoot& root) {
         return Program(root("/usr/quor/sbin/quornetdtool"), {"--enable-multi-gateway"});
       }},
      {"interface_policy_routing.sh", {"/var/lib/quor/policy_routing.state"},
       [](const TempRoot& root) {
         return Program(root("/usr/libexec/net/interface_policy_routing.sh"), {"--webapi-start"});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.writer);
    TempRoot root;
    for (const char* f : c.files) WriteFile(TemporaryOf(root(f)), "left by a killed writer\n");
    ASSERT_EQ(0, c.write(root));
    for (const char* f : c.files) {
      EXPECT_NE(0, access(TemporaryOf(root(f)).c_str(), F_OK)) << f << ": temporary left";
      const std::string text = ReadFile(root(f));
      EXPECT_NE("<missing>", text) << f;
      EXPECT_EQ(std::string::npos, text.find("killed writer")) << f;
    }
  }
}

// True once a process waits for an flock on the file `file` (a "->" line of
// /proc/locks, which names files as device:inode); gives up after 20 s.
bool SomeoneWaitsOn(const struct stat& file) {
  char name[64];
  std::snprintf(name, sizeof name, "%02x:%02x:%llu", major(file.st_dev), minor(file.st_dev),
                static_cast<unsigned long long>(file.st_ino));
  for (int i = 0; i < 400; ++i) {
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
      std::istringstream words(line);
      std::string id, arrow, kind, advisory, mode, pid, where;
      words >> id >> arrow >> kind >> advisory >> mode >> pid >> where;
      if (arrow == "->" && kind == "FLOCK" &&
          where == name) {
        return true;
      }
    }
    usleep(50 * 1000);
  }
  return false;
}

// The layer and the appliance's programs share the lock of a file's
// writers, so a program's rewrite waits for the layer's and keeps its work.
TEST(FileRewrite, ProgramsWaitForTheLayersLock) {
  TempRoot root;
  pid_t pid = -1;
  {
    quor::platform::FileRewrite held;
    ASSERT_EQ(0, held.Begin(root("/etc/hosts")));
    struct stat lock;
    ASSERT_EQ(0, stat(root("/etc/.hosts.lock").c_str(), &lock));
    pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // exec, so that the lock's descriptor (close-on-exec) is not the child's too.
      const std::string rcHa = root("/usr/quor/quorha/etc.defaults/rc.ha");
      execl(rcHa.c_str(), rcHa.c_str(), "update-etc-hosts", static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_TRUE(SomeoneWaitsOn(lock)) << "rc.ha did not wait for the lock";
    ASSERT_EQ(0, held.Commit("127.0.0.1\tlocalhost\n127.0.1.1\tby-the-layer\n"));
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  char host[65] = {};
  gethostname(host, sizeof host - 1);
  EXPECT_EQ("127.0.0.1\tlocalhost\n127.0.1.1\t" + std::string(host) + "\n",
            ReadFile(root("/etc/hosts")));
}

// Runs `call` in a child process: true when it failed with the error state
// IO and ended (a call that blocks is stopped after 20 s and answers false).
bool FailsAtOnceWithIo(const std::function<int()>& call) {
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    alarm(20);
    _exit(call() < 0 && QLIBCErrGet() == QLIBC_ERR_IO ? 0 : 1);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int ListGet() {
  PQLIBC_SZLIST list = QLIBCSzListAlloc(512);
  const int rc = QUORNetDNSListGet(&list);
  QLIBCSzListFree(list);
  return rc;
}

int ListSet() {
  PQLIBC_SZLIST list = QLIBCSzListAlloc(512);
  QLIBCSzListPush(&list, "192.0.2.53");
  const int rc = QUORNetDNSListSet(list);
  QLIBCSzListFree(list);
  return rc;
}

// A FIFO in place of a configuration file would hold every reader until
// someone writes to it: it is refused at once, and left as it is.
TEST(FileRewrite, WhatIsNoRegularFileIsRefusedWithoutBlocking) {
  const struct {
    const char* file;
    const char* call;
    std::function<int()> run;
  } cases[] = {
      {"/etc/resolv.conf", "QUORNetDNSListGet", ListGet},
      {"/etc/resolv.conf", "QUORNetDNSGet",
       [] {
         char buf[64];
         return QUORNetDNSGet(buf, sizeof buf);
       }},
      {"/etc/resolv.conf", "QUORNetDNSListSet", ListSet},
      {"/etc/quorinfo.conf", "QLIBCFileCheckKeyValue",
       [] { return QLIBCFileCheckKeyValue("/etc/quorinfo.conf", "dns_mode", "auto", 0); }},
      {"/etc/quorinfo.conf", "QLIBCFileSetKeyValue",
       [] { return QLIBCFileSetKeyValue("/etc/quorinfo.conf", "dns_mode", "auto", "%s=\"%s\"\n"); }},
      {"/etc/hosts", "QLIBNetService",
       [] { return QLIBNetService(QLIB_NET_SERVICE_HOSTNAME, QLIB_NET_SERVICE_RELOAD, nullptr); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " with a FIFO at " + c.file);
    TempRoot root;
    ASSERT_EQ(0, unlink(root(c.file).c_str()));
    ASSERT_EQ(0, mkfifo(root(c.file).c_str(), 0644));
    EXPECT_TRUE(FailsAtOnceWithIo(c.run));
    struct stat st;
    ASSERT_EQ(0, lstat(root(c.file).c_str(), &st));
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "replaced";
  }
  // The programs refuse it too.
  TempRoot root;
  ASSERT_EQ(0, unlink(root("/etc/resolv.conf").c_str()));
  ASSERT_EQ(0, mkfifo(root("/etc/resolv.conf").c_str(), 0644));
  EXPECT_TRUE(FailsAtOnceWithIo([&root] {
    const int status = Program(root("/usr/quor/sbin/quordhcp-renew"), {"192.0.2.53"});
    QLIBCErrSetEx(QLIBC_ERR_IO, "", 0);
    return status == 1 ? -1 : 0;
  }));
  // What was refused, and why, is logged; a folder is refused alike.
  ASSERT_EQ(0, unlink(root("/etc/resolv.conf").c_str()));
  ASSERT_EQ(0, mkdir(root("/etc/resolv.conf").c_str(), 0755));
  quor::test::ClearLog();
  EXPECT_LT(ListGet(), 0);
  EXPECT_EQ(QLIBC_ERR_IO, QLIBCErrGet());
  EXPECT_TRUE(quor::test::Logged(root("/etc/resolv.conf") + " is not a regular file (a folder): refused"));
}

}  // namespace
