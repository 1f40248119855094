// The program runner QLIBCExec and the per-thread error state.
#include <arpa/inet.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "exec.h"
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

// What process `pid` holds, from /proc: descriptor number -> what it names
// ("/dev/null", "pipe:[N]", "socket:[N]"). Never throws: a test holding a
// joinable thread would end in std::terminate; one closed while it is read
// is not held, and a process that is gone holds nothing.
std::map<int, std::string> DescriptorsOf(pid_t pid) {
  std::map<int, std::string> named;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code gone;
    const std::filesystem::path target = std::filesystem::read_symlink(it->path(), gone);
    if (!gone) named[std::atoi(it->path().filename().c_str())] = target.string();
  }
  return named;
}

pid_t AwaitPid(const std::string& path);

// A run's keeper is an executable of its own, not a copy of the caller,
// and neither it nor the program holds a descriptor of the caller's but the
// run's pipes: not a client's connection, not a listener, not even one
// opened without close-on-exec (as a socket handed over by socket
// activation is).
TEST(Exec, ARunHoldsNothingOfTheCallerButItsPipes) {
  TempRoot root;
  int pair[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));  // a connection, inheritable
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  ASSERT_EQ(0, listen(listener, 1));

  // The program waits, holding what it was given, until the test has looked;
  // the shell's own redirection is over before the number shows, and it
  // waits in a builtin: an exec after it would show the loader's passing
  // descriptors.
  const std::string pidFile = root("/program.pid");
  std::thread run([&] {
    QLIBCExec("sh", "-c", "sleep 1000 & echo $$ > \"$1.new\" && mv \"$1.new\" \"$1\" && wait", "sh",
              pidFile.c_str());
  });
  const pid_t program = AwaitPid(pidFile);
  ASSERT_GT(program, 0);
  std::ifstream stat("/proc/" + std::to_string(program) + "/stat");
  std::string field;
  pid_t keeper = 0;
  for (int i = 0; i < 4 && stat >> field; ++i) keeper = static_cast<pid_t>(std::atol(field.c_str()));
  // By its arguments, which an emulator running it (qemu-user) shows too.
  std::ifstream cmdline("/proc/" + std::to_string(keeper) + "/cmdline");
  bool isKeeper = false;
  std::string arguments;
  for (std::string arg; std::getline(cmdline, arg, '\0');) {
    isKeeper = isKeeper || std::filesystem::path(arg).filename() == "program-keeper";
    arguments += arg + " ";
  }
  std::map<int, std::string> keeperFds = DescriptorsOf(keeper);
  const std::map<int, std::string> programFds = DescriptorsOf(program);
  kill(program, SIGKILL);
  run.join();
  for (int fd : {pair[0], pair[1], listener}) close(fd);

  EXPECT_TRUE(isKeeper) << "not the keeper, but: " << arguments;
  // The keeper's: /dev/null, its life line and result pipe, and the pidfd
  // it watches the program through.
  if (keeperFds.count(5) && keeperFds.at(5) == "anon_inode:[pidfd]") keeperFds.erase(5);
  ASSERT_EQ(5u, keeperFds.size()) << ::testing::PrintToString(keeperFds);
  for (int fd : {0, 1, 2}) EXPECT_EQ("/dev/null", keeperFds.at(fd)) << fd;
  for (int fd : {3, 4}) EXPECT_EQ(0u, keeperFds.at(fd).rfind("pipe:", 0)) << fd << " " << keeperFds.at(fd);
  // The program's: /dev/null and the output pipe.
  const std::string output = programFds.count(1) ? programFds.at(1) : "";
  EXPECT_EQ(0u, output.rfind("pipe:", 0)) << output;
  const std::map<int, std::string> wanted = {{0, "/dev/null"}, {1, output}, {2, output}};
  EXPECT_EQ(wanted, programFds);
}

TEST(Exec, StandardInputIsDevNull) {
  TempRoot root;
  const std::string out = root("/stdin");
  ASSERT_EQ(0, QLIBCExec("sh", "-c", ("readlink /proc/self/fd/0 > " + out).c_str(), nullptr, nullptr));
  EXPECT_EQ("/dev/null\n", ReadFile(out));
}

// Runs `run` with standard output and standard error sent to the files
// `out` and `err`; answers its result.
int RunCapturing(const std::function<int()>& run, const std::string& out, const std::string& err) {
  fflush(stdout);
  fflush(stderr);
  const int savedOut = dup(1);
  const int savedErr = dup(2);
  const int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (outFd < 0 || errFd < 0) std::abort();
  dup2(outFd, 1);
  dup2(errFd, 2);
  const int rc = run();
  dup2(savedOut, 1);
  dup2(savedErr, 2);
  for (int fd : {savedOut, savedErr, outFd, errFd}) close(fd);
  return rc;
}

TEST(Exec, ChildOutputGoesToStandardError) {
  TempRoot root;
  const std::string out = root("/stdout");
  const std::string err = root("/stderr");
  const int rc = RunCapturing(
      [] { return QLIBCExec("sh", "-c", "echo to-out; echo to-err >&2", nullptr, nullptr); }, out, err);
  EXPECT_EQ(0, rc);
  EXPECT_EQ("", ReadFile(out));
  EXPECT_EQ("to-out\nto-err\n", ReadFile(err));
}

// Output up to the bound passes whole; past it, the program still runs to
// its end (never blocked on a full pipe) and one line counts the rest.
TEST(Exec, OutputPastTheBoundIsReadDroppedAndCounted) {
  const unsigned long long kept = quor::platform::kKeptOutput;
  const struct {
    unsigned long long bytes;
    const char* how;  // where the bytes come from
  } cases[] = {
      {100, "stdout"}, {kept, "stdout"}, {kept + 1, "stderr"}, {8 << 20, "both"}, {256 << 20, "stdout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes) + " bytes on " + c.how);
    TempRoot root;
    const std::string n = std::to_string(c.bytes);
    const std::string half = std::to_string(c.bytes / 2);
    const std::string rest = std::to_string(c.bytes - c.bytes / 2);
    const std::string script =
        std::string(c.how) == "both"     ? "head -c " + half + " /dev/zero; head -c " + rest + " /dev/zero >&2"
        : std::string(c.how) == "stderr" ? "head -c " + n + " /dev/zero >&2"
                                         : "head -c " + n + " /dev/zero";
    const std::string err = root("/stderr");
    quor::test::ClearLog();
    const int rc = RunCapturing(
        [&] { return QLIBCExec("sh", "-c", (script + "; echo done > " + root("/done")).c_str(), nullptr, nullptr); },
        root("/stdout"), err);
    EXPECT_EQ(0, rc);
    EXPECT_EQ("done\n", ReadFile(root("/done")));
    struct stat st;
    ASSERT_EQ(0, stat(err.c_str(), &st));
    EXPECT_EQ(std::min(c.bytes, kept), static_cast<unsigned long long>(st.st_size));
    const std::vector<std::string> lines = quor::test::LogLines();
    if (c.bytes <= kept) {
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      ASSERT_EQ(1u, lines.size());
      EXPECT_NE(std::string::npos, lines[0].find("sh wrote " + std::to_string(c.bytes - kept) +
                                                " bytes of output past the 65536 passed on: read and dropped"))
          << lines[0];
    }
  }
}

// Standard error is a pipe that nobody reads and that is full: the run
// still ends, the program's output counted as dropped. In a child, so that
// a run that blocks fails the test instead of hanging it.
TEST(Exec, StandardErrorThatTakesNoMoreBlocksNoRun) {
  TempRoot root;
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  ASSERT_EQ(0, fcntl(fds[1], F_SETFL, O_NONBLOCK));
  const std::string fill(4096, 'f');
  while (write(fds[1], fill.data(), fill.size()) > 0) {
  }
  ASSERT_EQ(0, fcntl(fds[1], F_SETFL, 0));  // full, and blocking for a writer
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(fds[1], 2);
    quor::test::ClearLog();
    const int rc = QLIBCExec("sh", "-c", "head -c 100000 /dev/zero", nullptr, nullptr);
    _exit(rc == 0 && quor::test::Logged("sh wrote 100000 bytes of output past the 65536 passed on") ? 0 : 1);
  }
  bool ended = false;
  int status = 0;
  for (int i = 0; i < 400 && !ended; ++i) {
    ended = waitpid(pid, &status, WNOHANG) == pid;
    if (!ended) usleep(50 * 1000);
  }
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  close(fds[0]);
  close(fds[1]);
  ASSERT_TRUE(ended) << "the run blocked on standard error";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "not all of the output was counted as dropped";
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

// The process number written to `path` by a program, once it is there;
// 0 when none came within 20 s.
pid_t AwaitPid(const std::string& path) {
  for (int i = 0; i < 400; ++i) {
    const std::string text = ReadFile(path);
    if (!text.empty() && text.back() == '\n') return static_cast<pid_t>(std::atol(text.c_str()));
    usleep(50 * 1000);
  }
  return 0;
}

// True when this system lets a process become a child subreaper (qemu-user
// refuses it); asked in a child, so that this process stays as it was.
bool SubreapersAllowed() {
  const pid_t pid = fork();
  if (pid == 0) _exit(prctl(PR_SET_CHILD_SUBREAPER, 1) == 0 ? 0 : 1);
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A run is over when its program ends: a background job, one in a session
// of its own and an orphan in another session are killed with it. Those
// that left the program's process group are reached only as the keeper's
// orphans, which needs a subreaper.
TEST(Exec, WhatARunLeftRunningEndsWithIt) {
  const struct {
    const char* name;
    const char* start;  // starts a sleeper whose pid the script writes to $1
    bool leavesTheGroup;
  } cases[] = {
      {"background job", "sleep 1000 & echo $! > \"$1\"", false},
      {"own session", "setsid sleep 1000 & echo $! > \"$1\"", true},
      {"orphan in its own session", "(setsid sleep 1000 & echo $! > \"$1\") & wait", true},
  };
  const bool subreapers = SubreapersAllowed();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.leavesTheGroup && !subreapers) {
      std::printf("skipped \"%s\": this system refuses PR_SET_CHILD_SUBREAPER\n", c.name);
      continue;
    }
    TempRoot root;
    const std::string pidFile = root("/sleeper.pid");
    ASSERT_EQ(0, QLIBCExec("sh", "-c", c.start, "sh", pidFile.c_str()));
    const pid_t sleeper = AwaitPid(pidFile);
    ASSERT_GT(sleeper, 0);
    EXPECT_TRUE(Ended(sleeper)) << "the program ended, what it started still runs";
  }
}

// The process that started a run, a child forked by a process with runs of
// its own, is killed (SIGKILL) while the run hangs on a thread that is not
// its main one: the program and the job it started (in a session of its own
// where subreapers are allowed) end too, long before the time limit.
TEST(Exec, RunsEndWithTheProcessThatStartedThem) {
  TempRoot root;
  ASSERT_EQ(0, QLIBCFileSetKeyValue("/etc/quorinfo.conf", "program_timeout", "3600", "%s=\"%s\"\n"));
  WriteFile(root("/usr/quor/sbin/hangs"),
            "#!/bin/sh\n" + std::string(SubreapersAllowed() ? "setsid " : "") + "sleep 1000 & echo $! > " +
                root("/sleeper.pid") + "\necho $$ > " + root("/hangs.pid") + "\nwait\n",
            true);
  // A run here first: the child's runs must follow the child's life, not
  // this process's, which forked it.
  ASSERT_EQ(0, QLIBCExec("true", nullptr, nullptr, nullptr, nullptr));
  const pid_t host = fork();
  ASSERT_GE(host, 0);
  if (host == 0) {
    std::thread([] { QLIBCExec("/usr/quor/sbin/hangs", nullptr, nullptr, nullptr, nullptr); }).join();
    _exit(0);
  }
  const pid_t hangs = AwaitPid(root("/hangs.pid"));
  const pid_t sleeper = AwaitPid(root("/sleeper.pid"));
  kill(host, SIGKILL);
  int status = 0;
  ASSERT_EQ(host, waitpid(host, &status, 0));
  ASSERT_TRUE(WIFSIGNALED(status)) << "the run ended before the kill";
  ASSERT_GT(hangs, 0);
  ASSERT_GT(sleeper, 0);
  EXPECT_TRUE(Ended(hangs)) << "the program outlived the process that started it";
  EXPECT_TRUE(Ended(sleeper)) << "what the program started outlived the process that started it";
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
