#include "access_log.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"

namespace quor::host {
namespace {

bool SystemLogListens() {
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, _PATH_LOG, sizeof(address.sun_path) - 1);
  const bool listens = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  close(fd);
  return listens;
}

// Standard error sent to `fd` until Restore (or the end of the scope),
// which writes out what is queued first.
class StandardErrorTo {
 public:
  explicit StandardErrorTo(int fd) {
    fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    EXPECT_GE(saved_, 0);
    EXPECT_EQ(STDERR_FILENO, dup2(fd, STDERR_FILENO));
  }
  ~StandardErrorTo() { Restore(); }
  void Restore() {
    if (saved_ < 0) return;
    FlushStandardError();
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
  }

 private:
  int saved_ = -1;
};

// Lines of many threads at once, as under load: every one arrives, whole,
// once, and each thread's in the order it wrote them.
TEST(AccessLogTest, LinesOfConcurrentThreadsArriveWholeAndInOrder) {
  if (SystemLogListens()) GTEST_SKIP() << "the lines go to the system log here";
  std::string path;
  const int file = MakeTempFile("access-log-", &path);
  ASSERT_GE(file, 0);
  StandardErrorTo captured(file);
  constexpr int kThreads = 16, kLines = 2000;
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) LogAccess("thread %d line %d %s", t, i, std::string(i % 300, 'x').c_str());
      });
    for (std::thread& thread : threads) thread.join();
  }
  captured.Restore();
  close(file);

  const std::string prefix = std::string(kLogIdent) + "[" + std::to_string(getpid()) + "]: thread ";
  std::map<int, int> next;  // thread -> its next line
  std::ifstream in(path);
  int total = 0;
  for (std::string line; std::getline(in, line); ++total) {
    ASSERT_EQ(0u, line.rfind(prefix, 0)) << line.substr(0, 80);
    int t = -1, i = -1, used = 0;
    ASSERT_EQ(2, std::sscanf(line.c_str() + prefix.size(), "%d line %d %n", &t, &i, &used)) << line.substr(0, 80);
    EXPECT_EQ(next[t]++, i) << "thread " << t;
    EXPECT_EQ(std::string(i % 300, 'x'), line.substr(prefix.size() + used)) << "thread " << t << " line " << i;
  }
  EXPECT_EQ(kThreads * kLines, total);
  unlink(path.c_str());
}

// Access lines are only queued, but a host line is out when its call
// returns, and the access lines queued before it with it, in their order.
TEST(AccessLogTest, AHostLineIsWrittenWithTheAccessLinesBeforeIt) {
  if (SystemLogListens()) GTEST_SKIP() << "the lines go to the system log here";
  std::string path;
  const int file = MakeTempFile("access-log-", &path);
  ASSERT_GE(file, 0);
  StandardErrorTo captured(file);
  LogAccess("first access");
  LogAccess("second access");
  LogHost(LOG_NOTICE, "host line");
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find("]: ") + 3));
  captured.Restore();
  close(file);
  EXPECT_EQ((std::vector<std::string>{"first access", "second access", "host line"}), lines);
  unlink(path.c_str());
}

// A reader that stops taking lines holds up no thread that logs; what it
// missed arrives, in order, once it reads again, with no further line to
// push it out.
TEST(AccessLogTest, LinesWaitForAStalledReaderWithoutHoldingAnyoneUp) {
  if (SystemLogListens()) GTEST_SKIP() << "the lines go to the system log here";
  int pipeFds[2];
  ASSERT_EQ(0, pipe2(pipeFds, O_CLOEXEC));
  fcntl(pipeFds[1], F_SETPIPE_SZ, 4096);
  StandardErrorTo captured(pipeFds[1]);
  constexpr int kLines = 200;  // some 20 kB: five times what the pipe holds
  for (int i = 0; i < kLines; ++i) LogAccess("stalled %d %s", i, std::string(80, 'y').c_str());
  std::string got;
  const std::string last = "stalled " + std::to_string(kLines - 1) + " ";
  for (char buffer[4096]; got.find(last) == std::string::npos;) {
    pollfd ready{pipeFds[0], POLLIN, 0};
    if (poll(&ready, 1, 60000) != 1) break;
    const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  captured.Restore();
  close(pipeFds[1]);
  close(pipeFds[0]);
  std::istringstream in(got);
  int next = 0;
  for (std::string line; std::getline(in, line); ++next) {
    int i = -1;
    const size_t at = line.find("]: stalled ");
    ASSERT_NE(std::string::npos, at) << line;
    ASSERT_EQ(1, std::sscanf(line.c_str() + at, "]: stalled %d", &i)) << line;
    EXPECT_EQ(next, i);
  }
  EXPECT_EQ(kLines, next);
}

// The process's id is asked once, yet a forked child's lines carry its own.
TEST(AccessLogTest, AForkedChildsLinesCarryItsOwnId) {
  if (SystemLogListens()) GTEST_SKIP() << "the lines go to the system log here";
  std::string path;
  const int file = MakeTempFile("access-log-", &path);
  ASSERT_GE(file, 0);
  StandardErrorTo captured(file);
  LogAccess("parent before");
  const pid_t child = fork();
  if (child == 0) {
    LogAccess("child");
    _exit(0);
  }
  int status = -1;
  if (child > 0) waitpid(child, &status, 0);
  LogAccess("parent after");
  captured.Restore();
  close(file);
  ASSERT_GT(child, 0);
  EXPECT_EQ(0, status);

  const auto prefix = [](pid_t pid) { return std::string(kLogIdent) + "[" + std::to_string(pid) + "]: "; };
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  EXPECT_EQ((std::vector<std::string>{prefix(getpid()) + "parent before", prefix(child) + "child",
                                      prefix(getpid()) + "parent after"}),
            lines);
  unlink(path.c_str());
}

}  // namespace
}  // namespace quor::host
