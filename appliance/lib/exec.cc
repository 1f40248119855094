#include "exec.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <new>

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

// The write end stays open in this process alone (close-on-exec, each
// keeper closes its copy first, a forked child drops both ends), so the read
// end reports a hang-up exactly when this process is gone, however it ended
// and whichever thread started the run. A parent-death signal would follow
// the starting thread instead.
struct LifeLine {
  int read = -1;
  int write = -1;
};
LifeLine gLife;
std::mutex gLifeMutex;

// In a child made by fork: runs it starts must follow its own life, and the
// parent's runs must not wait for the child's end.
void ForgetLife() {
  if (gLife.read >= 0) close(gLife.read);
  if (gLife.write >= 0) close(gLife.write);
  gLife = LifeLine();
  // The parent's lock may have been held by one of its other threads.
  new (&gLifeMutex) std::mutex();
}

LifeLine Life() {
  std::lock_guard<std::mutex> lock(gLifeMutex);
  static const bool registered = pthread_atfork(nullptr, nullptr, &ForgetLife) == 0;
  if (gLife.read < 0 && registered) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == 0) gLife = LifeLine{fds[0], fds[1]};
  }
  return gLife;
}

// What the keeper reports on its result pipe; a child whose exec failed
// reports first.
enum class Outcome : int { kEnded, kTimedOut, kHostGone, kExecFailed, kNoFork };
struct Report {
  Outcome outcome;
  int code;    // CLD_EXITED and the like, or errno
  int status;  // exit status or signal
};

long long MillisecondsLeft(const struct timespec& deadline) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (deadline.tv_sec - now.tv_sec) * 1000LL + (deadline.tv_nsec - now.tv_nsec) / 1000000;
}

// A fork without the C library's fork handlers: the child of a threaded
// process runs only system calls until it execs or exits.
pid_t RawFork() { return static_cast<pid_t>(syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0)); }

// Closes every descriptor from 3 up but the `count` of `keep`.
void CloseAllBut(int* keep, int count) {
  std::sort(keep, keep + count);
  struct rlimit limit;
  unsigned top = 1u << 20;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < top) {
    top = static_cast<unsigned>(limit.rlim_cur);
  }
  unsigned from = 3;
  auto closeRange = [&top](unsigned lo, unsigned hi) {
    if (lo > hi) return;
    if (syscall(SYS_close_range, lo, hi, 0) == 0) return;
    for (unsigned fd = lo; fd <= hi && fd < top; ++fd) close(static_cast<int>(fd));
  };
  for (int i = 0; i < count; ++i) {
    const int k = keep[i];
    if (k < 3 || static_cast<unsigned>(k) < from) continue;
    closeRange(from, static_cast<unsigned>(k) - 1);
    from = static_cast<unsigned>(k) + 1;
  }
  closeRange(from, ~0u);
}

void Send(int fd, Outcome outcome, int code, int status) {
  const Report report{outcome, code, status};
  IgnoreResult(write(fd, &report, sizeof report));
}

// What one run needs, all made before the fork.
struct Run {
  const char* path;
  char* const* argv;
  char* const* envp;
  struct timespec deadline;
  int lifeRead, lifeWrite;
  int outRead, outWrite;
  int resultRead, resultWrite;
};

[[noreturn]] void Program(const Run& run) {
  setpgid(0, 0);
  sigset_t none;
  sigemptyset(&none);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null < 0 || dup2(null, 0) < 0 || dup2(run.outWrite, 1) < 0 || dup2(run.outWrite, 2) < 0) {
    Send(run.resultWrite, Outcome::kExecFailed, errno, 0);
    _exit(127);
  }
  // The result pipe is close-on-exec: it closes when the exec succeeds.
  int keep[] = {run.resultWrite};
  CloseAllBut(keep, 1);
  execve(run.path, run.argv, run.envp);
  Send(run.resultWrite, Outcome::kExecFailed, errno, 0);
  _exit(127);
}

// Kills the program's process group and every descendant that left it and
// was handed to the keeper as a subreaper, until none is left.
void KillEverything(pid_t program) {
  kill(-program, SIGKILL);
  for (int round = 0; round < 1000; ++round) {
    char text[4096];
    const int fd = open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC);
    ssize_t n = fd >= 0 ? read(fd, text, sizeof text - 1) : -1;
    if (fd >= 0) close(fd);
    if (n < 0) n = 0;
    text[n] = '\0';
    for (char* p = text; *p != '\0';) {
      long pid = 0;
      while (*p >= '0' && *p <= '9') pid = pid * 10 + (*p++ - '0');
      if (pid > 0) {
        kill(static_cast<pid_t>(pid), SIGKILL);
        kill(static_cast<pid_t>(-pid), SIGKILL);
      }
      while (*p != '\0' && (*p < '0' || *p > '9')) ++p;
    }
    int status;
    // Without a list of children only the group can be killed, and waiting
    // for what left it could last for ever.
    const pid_t reaped = waitpid(-1, &status, fd >= 0 ? 0 : WNOHANG);
    if (reaped < 0 && errno == EINTR) continue;
    if (reaped <= 0) return;
  }
}

// The keeper between this process and the program: it becomes the
// subreaper of the run, ends it at its deadline, and when this process is
// gone (its life line hung up) it ends the run at once.
[[noreturn]] void Keeper(const Run& run) {
  close(run.lifeWrite);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) sigaction(sig, &ignore, nullptr);
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  int keep[] = {run.lifeRead, run.outWrite, run.resultWrite};
  CloseAllBut(keep, 3);
  // The keeper is single-threaded and only waits until the exec: vfork
  // spares copying the caller's address space a second time.
  const pid_t program = vfork();
  if (program < 0) {
    Send(run.resultWrite, Outcome::kNoFork, errno, 0);
    _exit(0);
  }
  if (program == 0) Program(run);
  close(run.outWrite);
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, program, 0));
  Outcome outcome = Outcome::kTimedOut;
  siginfo_t info{};
  for (;;) {
    info.si_pid = 0;
    if (waitid(P_PID, static_cast<id_t>(program), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == program) {
      outcome = Outcome::kEnded;
      break;
    }
    const long long left = MillisecondsLeft(run.deadline);
    if (left <= 0) break;
    struct pollfd fds[2] = {{run.lifeRead, POLLIN, 0}, {pidfd, POLLIN, 0}};
    // Without a pidfd the program is looked at every 10 ms.
    const int wait = static_cast<int>(std::min(left, pidfd >= 0 ? 60000LL : 10LL));
    if (poll(fds, 2, wait) > 0 && fds[0].revents != 0) {
      outcome = Outcome::kHostGone;
      break;
    }
  }
  KillEverything(program);
  Send(run.resultWrite, outcome, info.si_code, info.si_status);
  _exit(0);
}

// Writes to standard error what it takes now, in pieces small enough that
// one it reports room for never blocks; the bytes it took.
size_t PassOn(const char* data, size_t size) {
  size_t took = 0;
  while (took < size) {
    struct pollfd room = {2, POLLOUT, 0};
    if (poll(&room, 1, 0) != 1 || (room.revents & POLLOUT) == 0) break;
    const ssize_t n = write(2, data + took, std::min<size_t>(size - took, PIPE_BUF));
    if (n <= 0) break;
    took += static_cast<size_t>(n);
  }
  return took;
}

// Reads what the program prints until it and everything holding its output
// are gone: up to kKeptOutput bytes go to standard error, the rest is read
// and counted. Returns the bytes not passed on.
unsigned long long PassOutput(int out, pid_t keeper) {
  const UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, keeper, 0)));
  unsigned long long passed = 0, dropped = 0;
  char buffer[16384];
  bool keeperGone = false;
  for (;;) {
    struct pollfd fds[2] = {{out, POLLIN, 0}, {pidfd.Get(), POLLIN, 0}};
    if (poll(fds, 2, keeperGone ? 0 : pidfd.Valid() ? -1 : 10) < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) {
      const ssize_t n = read(out, buffer, sizeof buffer);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      const size_t keep = static_cast<size_t>(
          std::min<unsigned long long>(static_cast<size_t>(n), kKeptOutput - std::min(passed, kKeptOutput)));
      // Standard error that takes no more (nobody reads it) loses the rest
      // of this piece, counted with what is past the bound: neither the
      // program nor the caller waits for it.
      const size_t took = PassOn(buffer, keep);
      passed += keep;
      dropped += static_cast<size_t>(n) - took;
      continue;
    }
    if (keeperGone) break;
    // A keeper that has ended killed everything of the run: what is left in
    // the pipe is read, then the run is over even if something escaped.
    siginfo_t info{};
    if (fds[1].revents != 0 ||
        (waitid(P_PID, static_cast<id_t>(keeper), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == keeper)) {
      keeperGone = true;
    }
  }
  return dropped;
}

// The file a name without a slash stands for, sought on PATH as a shell
// would; empty when no directory of PATH holds such a program.
std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  const std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  for (size_t start = 0;;) {
    const size_t colon = dirs.find(':', start);
    std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string::npos) return "";
    start = colon + 1;
  }
}

}  // namespace

int Spawn(const std::string& program, const std::vector<std::string>& args) {
  if (program.empty()) return QUOR_FAIL(QLIBC_ERR_INVALID_ARG);
  const std::string path = program.find('/') == std::string::npos ? FindOnPath(program) : program;
  if (path.empty()) return QUOR_FAIL(QLIBC_ERR_NOT_FOUND);
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  const LifeLine life = Life();
  int out[2], result[2];
  if (life.read < 0 || pipe2(out, O_CLOEXEC) != 0) return QUOR_FAIL(QLIBC_ERR_SYSTEM);
  UniqueFd outRead(out[0]), outWrite(out[1]);
  if (pipe2(result, O_CLOEXEC) != 0) return QUOR_FAIL(QLIBC_ERR_SYSTEM);
  UniqueFd resultRead(result[0]), resultWrite(result[1]);

  const int limit = TimeLimitSeconds();
  Run run{path.c_str(), argv.data(), environ, {}, life.read, life.write,
          outRead.Get(), outWrite.Get(), resultRead.Get(), resultWrite.Get()};
  clock_gettime(CLOCK_MONOTONIC, &run.deadline);
  run.deadline.tv_sec += limit;
  const pid_t keeper = RawFork();
  if (keeper < 0) return QUOR_FAIL(QLIBC_ERR_SYSTEM);
  if (keeper == 0) Keeper(run);
  outWrite.Reset();
  resultWrite.Reset();

  const unsigned long long dropped = PassOutput(outRead.Get(), keeper);
  Report report{Outcome::kNoFork, EIO, 0};
  for (Report r; read(resultRead.Get(), &r, sizeof r) == static_cast<ssize_t>(sizeof r);) {
    // A failed exec is what the program's end means.
    if (report.outcome != Outcome::kExecFailed) report = r;
  }
  int status;
  while (waitpid(keeper, &status, 0) < 0 && errno == EINTR) {
  }
  if (dropped > 0) {
    QUOR_LOG(LOG_WARNING, "%s wrote %llu bytes of output past the %llu passed on: read and dropped",
             program.c_str(), dropped, kKeptOutput);
  }
  switch (report.outcome) {
    case Outcome::kEnded:
      return report.code == CLD_EXITED && report.status == 0 ? 0 : QUOR_FAIL(QLIBC_ERR_EXEC);
    case Outcome::kTimedOut:
      QUOR_LOG(LOG_ERR, "%s ran past its time limit of %d s: its process group was killed",
               program.c_str(), limit);
      return QUOR_FAIL(QLIBC_ERR_EXEC);
    case Outcome::kExecFailed:
      return QUOR_FAIL(report.code == ENOENT ? QLIBC_ERR_NOT_FOUND : QLIBC_ERR_EXEC);
    default:
      return QUOR_FAIL(QLIBC_ERR_SYSTEM);
  }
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
