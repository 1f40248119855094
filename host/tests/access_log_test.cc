#include "access_log.h"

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

// Lines of many threads at once, as under load: every one arrives, whole,
// once, and each thread's in the order it wrote them.
TEST(AccessLogTest, LinesOfConcurrentThreadsArriveWholeAndInOrder) {
  if (SystemLogListens()) GTEST_SKIP() << "the lines go to the system log here";
  std::string path;
  const int file = MakeTempFile("access-log-", &path);
  ASSERT_GE(file, 0);
  fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(STDERR_FILENO, dup2(file, STDERR_FILENO));
  constexpr int kThreads = 16, kLines = 2000;
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) LogAccess("thread %d line %d %s", t, i, std::string(i % 300, 'x').c_str());
      });
    for (std::thread& thread : threads) thread.join();
  }
  dup2(saved, STDERR_FILENO);
  close(saved);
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

// The process's id is asked once, yet a forked child's lines carry its own.
TEST(AccessLogTest, AForkedChildsLinesCarryItsOwnId) {
  if (SystemLogListens()) GTEST_SKIP() << "the lines go to the system log here";
  std::string path;
  const int file = MakeTempFile("access-log-", &path);
  ASSERT_GE(file, 0);
  fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(STDERR_FILENO, dup2(file, STDERR_FILENO));
  LogAccess("parent before");
  const pid_t child = fork();
  if (child == 0) {
    LogAccess("child");
    _exit(0);
  }
  int status = -1;
  if (child > 0) waitpid(child, &status, 0);
  LogAccess("parent after");
  dup2(saved, STDERR_FILENO);
  close(saved);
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
