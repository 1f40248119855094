#include "exec.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "error.h"
#include "ignore_result.h"
#include "journal.h"
#include "keyvalue.h"
#include "log.h"
#include "qlibc.h"
#include "root.h"
#include "unique_fd.h"

extern char** environ;

namespace quor {
namespace platform {

namespace {

// posix_spawn's two attribute records, released on every path.
class SpawnSetup {
 public:
  SpawnSetup() {
    m_okActions = posix_spawn_file_actions_init(&m_actions) == 0;
    m_okAttr = posix_spawnattr_init(&m_attr) == 0;
  }
  ~SpawnSetup() {
    if (m_okActions) posix_spawn_file_actions_destroy(&m_actions);
    if (m_okAttr) posix_spawnattr_destroy(&m_attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  bool Prepare() {
    if (!m_okActions || !m_okAttr) return false;
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // Only 0, 1 and 2 pass to the child, whatever the caller left without
    // close-on-exec. What a program prints is diagnostics, never an answer:
    // its standard output joins the caller's standard error, so that it
    // cannot mix with what the caller itself writes to standard output.
    return posix_spawn_file_actions_addopen(&m_actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
           posix_spawn_file_actions_adddup2(&m_actions, 2, 1) == 0 &&
           posix_spawn_file_actions_addclosefrom_np(&m_actions, 3) == 0 &&
           posix_spawnattr_setsigmask(&m_attr, &none) == 0 &&
           posix_spawnattr_setsigdefault(&m_attr, &all) == 0 &&
           posix_spawnattr_setpgroup(&m_attr, 0) == 0 &&
           posix_spawnattr_setflags(&m_attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                 POSIX_SPAWN_SETPGROUP) == 0;
  }
  const posix_spawn_file_actions_t* Actions() const { return &m_actions; }
  const posix_spawnattr_t* Attr() const { return &m_attr; }

 private:
  posix_spawn_file_actions_t m_actions;
  posix_spawnattr_t m_attr;
  bool m_okActions = false;
  bool m_okAttr = false;
};

// The time limit of a program run: program_timeout of the configuration,
// else the default; a value that is no whole number of seconds in range is
// logged and the default used.
int TimeLimitSeconds() {
  std::string value;
  const int found = ReadKey(RootPath(kQuorInfoFile), kProgramTimeoutKey, value);
  if (found <= 0) return kDefaultProgramTimeout;  // no such key, or no file
  char* end = nullptr;
  errno = 0;
  const long seconds = std::strtol(value.c_str(), &end, 10);
  if (value.empty() || *end != '\0' || errno != 0 || seconds < 1 || seconds > kMaxProgramTimeout) {
    QUOR_LOG(LOG_WARNING, "%s=\"%s\" is no time limit of 1 to %d seconds: %d used",
             kProgramTimeoutKey, value.c_str(), kMaxProgramTimeout, kDefaultProgramTimeout);
    return kDefaultProgramTimeout;
  }
  return static_cast<int>(seconds);
}

// Waits until `pid` ends, at most until `deadline`. 1 with `status` set
// when it ended, 0 when the deadline passed, -1 when waiting failed.
int WaitUntil(pid_t pid, const struct timespec& deadline, int& status) {
  // A pidfd becomes readable when the process ends; where the kernel (or an
  // emulator) has none, poll the child at short intervals.
  const UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  for (;;) {
    const pid_t ended = waitpid(pid, &status, WNOHANG);
    if (ended == pid) return 1;
    if (ended < 0 && errno != EINTR) return -1;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long left =
        (deadline.tv_sec - now.tv_sec) * 1000LL + (deadline.tv_nsec - now.tv_nsec) / 1000000;
    if (left <= 0) return 0;
    struct pollfd ends = {pidfd.Get(), POLLIN, 0};
    // An EINTR, like the end of the slice, only means looking again.
    if (pidfd.Valid()) {
      IgnoreResult(poll(&ends, 1, static_cast<int>(std::min(left, 60000LL))));
    } else {
      IgnoreResult(poll(nullptr, 0, static_cast<int>(std::min(left, 10LL))));
    }
  }
}

}  // namespace

int Spawn(const std::string& program, const std::vector<std::string>& args) {
  if (program.empty()) return QUOR_FAIL(QLIBC_ERR_INVALID_ARG);
  SpawnSetup setup;
  if (!setup.Prepare()) return QUOR_FAIL(QLIBC_ERR_SYSTEM);
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const bool onPath = program.find('/') == std::string::npos;
  int rc = onPath ? posix_spawnp(&pid, program.c_str(), setup.Actions(), setup.Attr(),
                                 argv.data(), environ)
                  : posix_spawn(&pid, program.c_str(), setup.Actions(), setup.Attr(),
                                argv.data(), environ);
  if (rc != 0) return QUOR_FAIL(rc == ENOENT ? QLIBC_ERR_NOT_FOUND : QLIBC_ERR_EXEC);
  const int limit = TimeLimitSeconds();
  struct timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += limit;
  int status = 0;
  const int ended = WaitUntil(pid, deadline, status);
  if (ended == 0) {
    // The child leads its own process group: whatever it started goes too.
    kill(-pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    QUOR_LOG(LOG_ERR, "%s ran past its time limit of %d s: its process group was killed",
             program.c_str(), limit);
    return QUOR_FAIL(QLIBC_ERR_EXEC);
  }
  if (ended < 0) {
    kill(-pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return QUOR_FAIL(QLIBC_ERR_SYSTEM);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return 0;
  return QUOR_FAIL(QLIBC_ERR_EXEC);
}

}  // namespace platform
}  // namespace quor

extern "C" int QLIBCExec(const char* program, const char* arg1, const char* arg2,
                         const char* arg3, const char* arg4) {
  int rc;
  quor::platform::JournalLine line("QLIBCExec");
  line.Arg(program);
  if (program == nullptr || *program == '\0') {
    rc = QUOR_FAIL(QLIBC_ERR_INVALID_ARG);
  } else {
    std::vector<std::string> args;
    for (const char* a : {arg1, arg2, arg3, arg4}) {
      if (a == nullptr) break;
      args.emplace_back(a);
      line.Arg(a);
    }
    // An absolute appliance program lives under the root; "./x" stays as
    // given and a bare name is sought on PATH.
    rc = quor::platform::Spawn(quor::platform::RootPath(program), args);
  }
  line.Write(rc);
  return rc;
}
