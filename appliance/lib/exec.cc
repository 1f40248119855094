#include "exec.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "error.h"
#include "journal.h"
#include "keyvalue.h"
#include "log.h"
#include "program_keeper.h"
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

// The write end stays open in this process alone (close-on-exec, so no
// keeper has it; a forked child drops both ends), so the read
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

// The keeper's file: in the folder of the file that holds this code (the
// platform library, or a test program built of its objects), so that it is
// found wherever the two were installed or built together. Empty when the
// folder is unknown.
const std::string& KeeperPath() {
  static const std::string path = [] {
    Dl_info info{};
    link_map* map = nullptr;
    std::string file;
    if (dladdr1(reinterpret_cast<void*>(&KeeperPath), &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) &&
        map && map->l_name && map->l_name[0] != '\0') {
      file = map->l_name;
    } else {
      file = "/proc/self/exe";  // the code is the main program's
    }
    char real[PATH_MAX];
    if (!realpath(file.c_str(), real)) return std::string();
    file = real;
    return file.substr(0, file.rfind('/') + 1) + QUOR_KEEPER_FOLDER "/" QUOR_KEEPER_NAME;
  }();
  return path;
}

// `fd`, or a copy of it (close-on-exec, owned by `copy`) numbered above the
// keeper's own descriptors, which the spawn fills in by number.
int AboveTheKeepers(int fd, UniqueFd& copy) {
  if (fd > kKeeperResultFd) return fd;
  copy.Reset(fcntl(fd, F_DUPFD_CLOEXEC, kKeeperResultFd + 1));
  return copy.Get();
}

// posix_spawn's settings, each destroyed with its guard.
struct SpawnActions {
  posix_spawn_file_actions_t actions;
  const int made = posix_spawn_file_actions_init(&actions);
  ~SpawnActions() {
    if (made == 0) posix_spawn_file_actions_destroy(&actions);
  }
};
struct SpawnAttributes {
  posix_spawnattr_t attributes;
  const int made = posix_spawnattr_init(&attributes);
  ~SpawnAttributes() {
    if (made == 0) posix_spawnattr_destroy(&attributes);
  }
};

// Starts the keeper of a run with the descriptors of program_keeper.h and
// nothing else of this process: no copy of its memory (posix_spawn shares
// it until the exec), no other descriptor, default signal actions.
// 0 with `*pid` set, or an errno.
int StartKeeper(const std::string& keeper, char* const* argv, int lifeRead, int outWrite, int resultWrite,
                pid_t* pid) {
  UniqueFd lifeCopy, outCopy, resultCopy;
  lifeRead = AboveTheKeepers(lifeRead, lifeCopy);
  outWrite = AboveTheKeepers(outWrite, outCopy);
  resultWrite = AboveTheKeepers(resultWrite, resultCopy);
  if (lifeRead < 0 || outWrite < 0 || resultWrite < 0) return errno;
  SpawnActions files;
  SpawnAttributes spawn;
  if (files.made != 0) return files.made;
  if (spawn.made != 0) return spawn.made;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawn_file_actions_t* actions = &files.actions;
  int err = posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0);
  if (!err) err = posix_spawn_file_actions_adddup2(actions, outWrite, 1);
  if (!err) err = posix_spawn_file_actions_adddup2(actions, outWrite, 2);
  if (!err) err = posix_spawn_file_actions_adddup2(actions, lifeRead, kKeeperLifeFd);
  if (!err) err = posix_spawn_file_actions_adddup2(actions, resultWrite, kKeeperResultFd);
  // What this process opened without close-on-exec (a socket it was
  // handed, a module's file) goes too.
  if (!err) err = posix_spawn_file_actions_addclosefrom_np(actions, kKeeperResultFd + 1);
  if (!err) err = posix_spawnattr_setflags(&spawn.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (!err) err = posix_spawnattr_setsigmask(&spawn.attributes, &none);
  if (!err) err = posix_spawnattr_setsigdefault(&spawn.attributes, &all);
  if (!err) err = posix_spawn(pid, keeper.c_str(), actions, &spawn.attributes, argv, environ);
  return err;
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

  const std::string& keeperFile = KeeperPath();
  const LifeLine life = Life();
  int out[2], result[2];
  if (life.read < 0 || pipe2(out, O_CLOEXEC) != 0) return QUOR_FAIL(QLIBC_ERR_SYSTEM);
  UniqueFd outRead(out[0]), outWrite(out[1]);
  if (pipe2(result, O_CLOEXEC) != 0) return QUOR_FAIL(QLIBC_ERR_SYSTEM);
  UniqueFd resultRead(result[0]), resultWrite(result[1]);

  const int limit = TimeLimitSeconds();
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const std::string deadline = std::to_string((now.tv_sec + limit) * 1000LL + now.tv_nsec / 1000000);
  std::vector<char*> keeperArgv = {const_cast<char*>(keeperFile.c_str()), const_cast<char*>(deadline.c_str()),
                                   const_cast<char*>(path.c_str())};
  keeperArgv.insert(keeperArgv.end(), argv.begin(), argv.end());
  pid_t keeper = -1;
  if (const int err =
          StartKeeper(keeperFile, keeperArgv.data(), life.read, outWrite.Get(), resultWrite.Get(), &keeper)) {
    QUOR_LOG(LOG_ERR, "cannot start the program keeper %s for %s: %s",
             keeperFile.empty() ? "(its folder is unknown)" : keeperFile.c_str(), program.c_str(), std::strerror(err));
    return QUOR_FAIL(QLIBC_ERR_SYSTEM);
  }
  outWrite.Reset();
  resultWrite.Reset();

  const unsigned long long dropped = PassOutput(outRead.Get(), keeper);
  KeeperReport report{kKeeperNoFork, EIO, 0};
  for (KeeperReport r; read(resultRead.Get(), &r, sizeof r) == static_cast<ssize_t>(sizeof r);) {
    // A failed exec is what the program's end means.
    if (report.outcome != kKeeperExecFailed) report = r;
  }
  int status;
  while (waitpid(keeper, &status, 0) < 0 && errno == EINTR) {
  }
  if (dropped > 0) {
    QUOR_LOG(LOG_WARNING, "%s wrote %llu bytes of output past the %llu passed on: read and dropped",
             program.c_str(), dropped, kKeptOutput);
  }
  switch (report.outcome) {
    case kKeeperEnded:
      return report.code == CLD_EXITED && report.status == 0 ? 0 : QUOR_FAIL(QLIBC_ERR_EXEC);
    case kKeeperTimedOut:
      QUOR_LOG(LOG_ERR, "%s ran past its time limit of %d s: its process group was killed",
               program.c_str(), limit);
      return QUOR_FAIL(QLIBC_ERR_EXEC);
    case kKeeperExecFailed:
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
