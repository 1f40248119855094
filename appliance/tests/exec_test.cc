// The program runner QLIBCExec and the per-thread error state.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "qlibc.h"
#include "quorwireless.h"
#include "temp_root.h"

namespace {

using quor::test::ReadFile;
using quor::test::TempRoot;
using quor::test::WriteFile;

TEST(Exec, ExitStatusZeroIsSuccess) {
  EXPECT_EQ(0, QLIBCExec("true", nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(0, QLIBCExec("sh", "-c", "exit 0", nullptr, nullptr));
}

TEST(Exec, OtherStatusIsNegative) {
  QLIBCErrSetEx(0, "", 0);
  EXPECT_LT(QLIBCExec("false", nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(QLIBC_ERR_EXEC, QLIBCErrGet());
  EXPECT_STREQ("exec.cc", QLIBCErrorGetFile());
  EXPECT_GT(QLIBCErrorGetLine(), 0);
  EXPECT_LT(QLIBCExec("sh", "-c", "exit 3", nullptr, nullptr), 0);
}

TEST(Exec, DeathBySignalIsNegative) {
  EXPECT_LT(QLIBCExec("sh", "-c", "kill -KILL $$", nullptr, nullptr), 0);
  EXPECT_EQ(QLIBC_ERR_EXEC, QLIBCErrGet());
}

TEST(Exec, MissingProgramIsNotFound) {
  EXPECT_LT(QLIBCExec("quor-no-such-program", nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(QLIBC_ERR_NOT_FOUND, QLIBCErrGet());
  EXPECT_LT(QLIBCExec(nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(QLIBC_ERR_INVALID_ARG, QLIBCErrGet());
}

TEST(Exec, ArgumentsStopAtTheFirstNull) {
  TempRoot root;
  const std::string out = root("/out");
  ASSERT_EQ(0, QLIBCExec("sh", "-c", ("echo $# \"$0\" > " + out).c_str(), "zero", nullptr));
  EXPECT_EQ("0 zero\n", ReadFile(out));
  ASSERT_EQ(0, QLIBCExec("sh", "-c", ("echo $# \"$0\" > " + out).c_str(), nullptr, "ignored"));
  EXPECT_EQ("0 sh\n", ReadFile(out));
}

TEST(Exec, AbsoluteProgramsResolveUnderTheRoot) {
  TempRoot root;
  WriteFile(root("/usr/bin/argdump"),
            "#!/bin/sh\nout=$1; shift\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > \"$out\"\n",
            true);
  const std::string out = root("/args");
  ASSERT_EQ(0, QLIBCExec("/usr/bin/argdump", out.c_str(), "; touch pwned", "$(touch pwned2)",
                         "`touch pwned3` | x > y"));
  EXPECT_EQ("[; touch pwned]\n[$(touch pwned2)]\n[`touch pwned3` | x > y]\n", ReadFile(out));
  // Nothing ran as a shell command: no file was made, here or in the root.
  for (const char* name : {"pwned", "pwned2", "pwned3", "y"}) {
    EXPECT_NE(0, access(name, F_OK)) << name;
    EXPECT_NE(0, access(root(std::string("/") + name).c_str(), F_OK)) << name;
  }
  // The same absolute path outside the root does not exist.
  EXPECT_NE(0, access("/usr/bin/argdump", F_OK));
}

TEST(Exec, NoDescriptorLeaksIntoTheChild) {
  TempRoot root;
  int fd = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(fd, 0);
  ASSERT_EQ(47, dup2(fd, 47));
  close(fd);
  EXPECT_NE(-1, fcntl(47, F_GETFD));
  // The child checks its own descriptors: only 0, 1 and 2 (and the one
  // ls itself uses to read the folder) may be open.
  const std::string out = root("/fds");
  ASSERT_EQ(0, QLIBCExec("sh", "-c", ("ls /proc/self/fd > " + out).c_str(), nullptr, nullptr));
  ASSERT_EQ(0, QLIBCExec("sh", "-c", "test ! -e /proc/$$/fd/47", nullptr, nullptr));
  std::string fds = ReadFile(out);
  EXPECT_EQ(std::string::npos, fds.find("47")) << fds;
  close(47);
}

TEST(Exec, StandardInputIsDevNull) {
  TempRoot root;
  const std::string out = root("/stdin");
  ASSERT_EQ(0, QLIBCExec("sh", "-c", ("readlink /proc/self/fd/0 > " + out).c_str(), nullptr, nullptr));
  EXPECT_EQ("/dev/null\n", ReadFile(out));
}

TEST(Exec, ChildOutputGoesToStandardError) {
  TempRoot root;
  const std::string out = root("/stdout");
  const std::string err = root("/stderr");
  fflush(stdout);
  fflush(stderr);
  const int savedOut = dup(1);
  const int savedErr = dup(2);
  const int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(outFd, 0);
  ASSERT_GE(errFd, 0);
  dup2(outFd, 1);
  dup2(errFd, 2);
  const int rc = QLIBCExec("sh", "-c", "echo to-out; echo to-err >&2", nullptr, nullptr);
  dup2(savedOut, 1);
  dup2(savedErr, 2);
  for (int fd : {savedOut, savedErr, outFd, errFd}) close(fd);
  EXPECT_EQ(0, rc);
  EXPECT_EQ("", ReadFile(out));
  EXPECT_EQ("to-out\nto-err\n", ReadFile(err));
}

// True once process `pid` has ended (gone, or a zombie not yet reaped);
// gives up after 20 s.
bool Ended(pid_t pid) {
  for (int i = 0; i < 400; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string id, name, state;
    if (!(stat >> id >> name >> state) || state == "Z") return true;
    usleep(50 * 1000);
  }
  return false;
}

// A program that hangs, and the child it started, are killed at the time
// limit; the run fails and is logged. Stand-ins and hooks alike.
TEST(Exec, RunPastTheTimeLimitKillsItsWholeProcessGroup) {
  const struct {
    const char* how;
    std::function<int()> run;
  } cases[] = {
      {"QLIBCExec", [] { return QLIBCExec("/usr/quor/sbin/hangs", nullptr, nullptr, nullptr, nullptr); }},
      {"hook",
       [] {
         quorwireless::hook::ArpIgnoreChangeHook hook(true);
         return hook.ExecHook(quorwireless::hook::PLUGIN_ACTION_POST_CHANGE);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    TempRoot root;
    ASSERT_EQ(0, QLIBCFileSetKeyValue("/etc/quorinfo.conf", "program_timeout", "1", "%s=\"%s\"\n"));
    const std::string hangs = "#!/bin/sh\nsleep 1000 &\necho $! > " + root("/sleeper.pid") + "\nwait\n";
    WriteFile(root("/usr/quor/sbin/hangs"), hangs, true);
    WriteFile(root("/usr/quor/hooks/arp_ignore_change.d/05-hangs"), hangs, true);
    quor::test::ClearLog();
    EXPECT_LT(c.run(), 0);
    EXPECT_EQ(QLIBC_ERR_EXEC, QLIBCErrGet());
    EXPECT_TRUE(quor::test::Logged("hangs ran past its time limit of 1 s: its process group was killed"));
    const pid_t sleeper = static_cast<pid_t>(std::atol(ReadFile(root("/sleeper.pid")).c_str()));
    ASSERT_GT(sleeper, 0);
    EXPECT_TRUE(Ended(sleeper)) << "the hanging program's child still runs";
  }
}

TEST(Exec, TimeLimitThatIsNoNumberIsLoggedAndTheDefaultUsed) {
  TempRoot root;
  for (const char* bad : {"abc", "0", "-5", "3601", "2s", ""}) {
    ASSERT_EQ(0, QLIBCFileSetKeyValue("/etc/quorinfo.conf", "program_timeout", bad, "%s=\"%s\"\n"));
    quor::test::ClearLog();
    EXPECT_EQ(0, QLIBCExec("true", nullptr, nullptr, nullptr, nullptr)) << bad;
    EXPECT_TRUE(quor::test::Logged(std::string("program_timeout=\"") + bad +
                                   "\" is no time limit of 1 to 3600 seconds: 30 used"))
        << bad;
  }
}

TEST(ErrorState, IsPerThread) {
  QLIBCErrSetEx(QLIBC_ERR_BUSY, "here.cc", 12);
  int other = -1;
  const char* otherFile = nullptr;
  std::thread([&] {
    other = QLIBCErrGet();
    otherFile = QLIBCErrorGetFile();
    QLIBCErrSetEx(QLIBC_ERR_IO, "there.cc", 99);
  }).join();
  EXPECT_EQ(QLIBC_ERR_NONE, other);
  EXPECT_STREQ("", otherFile);
  EXPECT_EQ(QLIBC_ERR_BUSY, QLIBCErrGet());
  EXPECT_STREQ("here.cc", QLIBCErrorGetFile());
  EXPECT_EQ(12, QLIBCErrorGetLine());
}

}  // namespace
