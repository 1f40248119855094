// The service-restart guard, across threads and processes.
#include <sys/wait.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "network_handler.h"
#include "quor_net.h"
#include "temp_root.h"
#include "unique_fd.h"

namespace {

using quor::network::NetworkHandler;
using quor::test::ReadFile;
using quor::test::TempRoot;

TEST(ServiceGuard, AllowWithoutHoldIsHarmless) {
  TempRoot root;
  EXPECT_EQ(0, NetworkHandler::AllowServiceRestart());
  EXPECT_EQ(0, NetworkHandler::WaitServiceRestart());
  EXPECT_EQ(0, NetworkHandler::PreventServiceRestart(0));
  EXPECT_EQ(0, NetworkHandler::WaitServiceRestart());  // own hold: no wait
  EXPECT_EQ(0, NetworkHandler::AllowServiceRestart());
  EXPECT_EQ(0, NetworkHandler::AllowServiceRestart());
}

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
        while (now > seen && !maxInside.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        --inside;
        ASSERT_EQ(0, NetworkHandler::AllowServiceRestart());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(1, maxInside.load());
}

// A forked child, killed and reaped when the object goes, so that a failed
// assertion leaves no process behind.
class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) : m_pid(pid) {}
  ~ChildProcess() {
    if (m_pid > 0) {
      kill(m_pid, SIGKILL);
      Wait();
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return m_pid; }
  /// The child's wait status, or -1.
  int Wait() {
    int status = -1;
    while (m_pid > 0 && waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_pid = -1;
    return status;
  }

 private:
  pid_t m_pid;
};

// Appends one event line; O_APPEND keeps both processes' lines whole.
void Event(const std::string& log, const char* what) {
  const quor::UniqueFd fd(open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  const std::string line = std::string(what) + "\n";
  if (!fd.Valid() || write(fd.Get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    std::abort();
  }
}

TEST(ServiceGuard, SerialisesProcesses) {
  TempRoot root;
  const std::string log = root("/events.txt");
  int fds[2];
  ASSERT_EQ(0, pipe2(fds, O_CLOEXEC));
  quor::UniqueFd fromChild(fds[0]), toParent(fds[1]);
  ASSERT_EQ(0, pipe2(fds, O_CLOEXEC));
  quor::UniqueFd fromParent(fds[0]), toChild(fds[1]);
  ChildProcess child(fork());
  ASSERT_GE(child.Pid(), 0);
  if (child.Pid() == 0) {
    // Holds the guard, and leaves it only after the parent set out to wait
    // (a pause makes a parent that does not wait show first).
    char c = 'h';
    if (NetworkHandler::PreventServiceRestart(0) != 0 || write(toParent.Get(), &c, 1) != 1 ||
        read(fromParent.Get(), &c, 1) != 1) {
      _exit(1);
    }
    usleep(100 * 1000);
    Event(log, "child leaves the guard");
    NetworkHandler::AllowServiceRestart();
    _exit(0);
  }
  char c;
  ASSERT_EQ(1, read(fromChild.Get(), &c, 1));  // the child holds the guard
  ASSERT_EQ(1, write(toChild.Get(), "g", 1));
  ASSERT_EQ(0, NetworkHandler::WaitServiceRestart());
  Event(log, "parent passes the wait");
  ASSERT_EQ(0, NetworkHandler::PreventServiceRestart(0));
  // QLIBNetService from the holder itself does not wait for its own hold.
  QLIB_NET_SERVICE_OPT opt{0, QLIB_NET_SERVICE_OPT_HOSTNAME_CHANGED, 0, 0};
  EXPECT_EQ(0, QLIBNetService(QLIB_NET_SERVICE_HOSTNAME, QLIB_NET_SERVICE_RELOAD, &opt));
  ASSERT_EQ(0, NetworkHandler::AllowServiceRestart());
  const int status = child.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ("child leaves the guard\nparent passes the wait\n", ReadFile(log));
}

// A holder killed before it lets go leaves its note naming a process that
// has ended; the kernel freed the lock, and the next taker says so in the note.
TEST(ServiceGuard, NoteOfAKilledHolderReadsAsFree) {
  TempRoot root;
  const std::string lock = root("/var/lock/quor/service-restart.lock");
  for (const bool shared : {true, false}) {
    SCOPED_TRACE(shared ? "next taker waits" : "next taker restarts a service");
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      NetworkHandler::PreventServiceRestart(1);
      raise(SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_EQ("pid=" + std::to_string(pid) + " mask=0x1\n", ReadFile(lock));
    if (shared) {
      ASSERT_EQ(0, NetworkHandler::WaitServiceRestart());
    } else {
      ASSERT_EQ(0, QLIBNetService(QLIB_NET_SERVICE_HOSTNAME, QLIB_NET_SERVICE_RELOAD, nullptr));
    }
    EXPECT_EQ("free: pid=" + std::to_string(pid) + " ended while holding it\n", ReadFile(lock));
  }
  // A live holder's note stays.
  ASSERT_EQ(0, NetworkHandler::PreventServiceRestart(2));
  EXPECT_EQ(0, NetworkHandler::WaitServiceRestart());
  EXPECT_EQ("pid=" + std::to_string(getpid()) + " mask=0x2\n", ReadFile(lock));
  EXPECT_EQ(0, NetworkHandler::AllowServiceRestart());
  EXPECT_EQ("", ReadFile(lock));
}

}  // namespace
