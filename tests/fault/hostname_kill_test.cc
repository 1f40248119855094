// Host name changes killed with SIGKILL at random moments, as a host killed
// mid-"set" leaves them: after each kill, what the next host runs as it
// starts (QUORLnxFinishHostname) must leave the kernel's name and the
// 127.0.1.1 line of etc/hosts following etc/hostname, and must say so in
// the log whenever they did not follow it before; a change that was not cut
// short needs no completion, and a kernel name set by other means is left. Runs in a UTS namespace of its own (inside a
// user namespace when not root); exits 77 where none can be made.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>

#include "log_capture.h"
#include "quor_net.h"
#include "temp_dir.h"

namespace {

constexpr int kRounds = 150;

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

bool WriteProc(const char* path, const std::string& text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

bool EnterUtsNamespace() {
  if (unshare(CLONE_NEWUTS) == 0) return true;
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  return unshare(CLONE_NEWUSER | CLONE_NEWUTS) == 0 && WriteProc("/proc/self/setgroups", "deny") &&
         WriteProc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
         WriteProc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

std::string Kernel() {
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  return name;
}

std::string Kept(const std::string& root) {
  std::string text = Read(root + "/etc/hostname");
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::string HostsName(const std::string& root) {
  std::smatch m;
  const std::string hosts = Read(root + "/etc/hosts");
  return std::regex_search(hosts, m, std::regex("^127\\.0\\.1\\.1\\t(\\S*)$", std::regex::multiline))
             ? m[1].str()
             : "<none>";
}

// Names of changing length, so that a torn file cannot pass for a whole one.
std::string NameOf(int round, long k) {
  return "n" + std::to_string(round) + "-" + std::string(static_cast<size_t>(k % 40), 'x') + "-" +
         std::to_string(k);
}

}  // namespace

int main() {
  if (!EnterUtsNamespace()) {
    std::fprintf(stderr, "skipped: no UTS namespace can be made: %s\n", std::strerror(errno));
    return 77;
  }
  const std::string root = quor::MakeTempDir("hostname_kill.");
  if (root.empty()) return 1;
  setenv("QUOR_ROOT", root.c_str(), 1);
  std::filesystem::create_directories(root + "/etc");
  std::filesystem::create_directories(root + "/var/lib/quor");
  std::ofstream(root + "/etc/hosts") << "127.0.0.1\tlocalhost\n127.0.1.1\tstart\n::1\tlocalhost\n";
  if (QUORLnxSetHostname("start") != 0) return 1;

  // Only a change's own record starts a completion: a kernel name set by
  // other means stays, and a kept name that is no host name is left, with
  // the record, for an operator.
  const std::string pending = root + "/var/lib/quor/hostname.pending";
  const struct {
    const char* name;
    const char* kept;  // etc/hostname
    bool record;
    int rc;
    const char* kernel;  // after the completion
    const char* logged;
  } cases[] = {
      {"kernel renamed by other means", "start\n", false, 0, "other", nullptr},
      {"kept name is no host name", "bad_name\n", true, -1, "other",
       "a host name change was cut short, and etc/hostname holds no host name: left as it is"},
  };
  for (const auto& c : cases) {
    sethostname("other", 5);
    std::ofstream(root + "/etc/hostname") << c.kept;
    if (c.record) std::ofstream(pending) << "bad_name\n";
    quor::test::ClearLog();
    const int rc = QUORLnxFinishHostname();
    const bool logged = c.logged != nullptr ? quor::test::Logged(c.logged) : quor::test::LogLines().empty();
    if (rc != c.rc || Kernel() != c.kernel || !logged || access(pending.c_str(), F_OK) != (c.record ? 0 : -1)) {
      std::fprintf(stderr, "hostname_kill_test: %s: answered %d, kernel %s, logged as expected %d\n", c.name, rc,
                   Kernel().c_str(), logged);
      return 1;
    }
    unlink(pending.c_str());
  }
  if (QUORLnxSetHostname("start") != 0) return 1;

  // Kill delays are drawn within the span of an uncut change on this
  // machine: a fixed span misses every change where they take longer.
  constexpr int kTimed = 20;
  const auto timing = std::chrono::steady_clock::now();
  for (int k = 0; k < kTimed; ++k) {
    if (QUORLnxSetHostname(NameOf(0, k).c_str()) != 0) return 1;
  }
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - timing);
  const auto change = static_cast<useconds_t>(std::max<long long>(1, span.count() / kTimed));
  if (QUORLnxSetHostname("start") != 0) return 1;

  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  int cutShort = 0, failed = 0;
  for (int round = 1; round <= kRounds && failed == 0; ++round) {
    int started[2];
    if (pipe(started) < 0) return 1;
    const pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) {
      close(started[0]);
      for (long k = 1;; ++k) {
        if (QUORLnxSetHostname(NameOf(round, k).c_str()) != 0) _exit(1);
        if (k == 1 && write(started[1], "1", 1) != 1) _exit(1);
      }
    }
    close(started[1]);
    // Half the rounds kill only once changes follow one another, so that a
    // slow start of the child cannot leave every kill before its first one.
    bool stuck = false;
    if (round % 2 == 0) {
      pollfd ready = {started[0], POLLIN, 0};
      stuck = poll(&ready, 1, 10000) != 1;
    }
    close(started[0]);
    // Two changes' span: the kill lands anywhere in one of them, or, where
    // the child is slow to start, still after its first one has begun.
    usleep(std::uniform_int_distribution<useconds_t>(0, 2 * change)(random));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    auto fail = [&](const std::string& what) {
      std::fprintf(stderr, "hostname_kill_test: round %d (seed %u): %s\n", round, seed, what.c_str());
      ++failed;
    };
    if (stuck) fail("no change finished within 10 s, likely on a lock a killed one left");
    if (!WIFSIGNALED(status)) fail("a change failed on its own");
    const std::string kept = Kept(root);
    const bool followed = Kernel() == kept && HostsName(root) == kept;
    if (!followed) ++cutShort;
    quor::test::ClearLog();
    const int rc = QUORLnxFinishHostname();
    if (rc < 0) fail("the completion failed");
    if (!followed && rc != 1) fail("a change cut short (kernel " + Kernel() + ", kept " + kept + ") was not completed");
    if (Kept(root) != kept) fail("the kept name changed to " + Kept(root));
    if (Kernel() != kept || HostsName(root) != kept) {
      fail("after the completion the kernel is " + Kernel() + " and the hosts line " + HostsName(root) +
           ", the kept name " + kept);
    }
    if (rc == 1 && !quor::test::Logged("a host name change was cut short: completed")) fail("no log line");
    if (QUORLnxFinishHostname() != 0) fail("a second completion found work left");
  }
  if (failed == 0 && cutShort == 0) {
    std::fprintf(stderr, "hostname_kill_test: no kill of %d cut a change short (seed %u)\n", kRounds, seed);
    failed = 1;
  }
  std::printf("hostname_kill_test: %d kills mid-change (a change takes %u us), %d cut short, each completed at the "
              "next start\n",
              kRounds, change, cutShort);
  std::filesystem::remove_all(root);
  return failed == 0 ? 0 : 1;
}
