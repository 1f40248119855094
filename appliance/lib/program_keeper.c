/* The keeper of one program run: started fresh by the program runner
   (exec.cc), so that it holds nothing of the process that started it but
   the descriptors of program_keeper.h. It becomes the subreaper of the
   run, starts the program as leader of a process group of its own, and
   ends the run, the group and every descendant handed to it, when the
   program ends, at the deadline, or at once when the starting process is
   gone. System calls only: it is small enough to read whole. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "program_keeper.h"

extern char** environ;

static long long MillisecondsNow(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

static void Send(int outcome, int code, int status) {
  const struct KeeperReport report = {outcome, code, status};
  if (write(kKeeperResultFd, &report, sizeof report) < 0) {
    /* The runner counts a missing report as a failure of its own. */
  }
}

/* In the child: what the program starts with, then the program. */
static void __attribute__((noreturn)) Program(const char* path, char* const* argv) {
  setpgid(0, 0);
  struct sigaction dfl = {0};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, NULL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, NULL);
  /* The result pipe is close-on-exec: it closes when the exec succeeds. */
  execve(path, argv, environ);
  Send(kKeeperExecFailed, errno, 0);
  _exit(127);
}

/* Kills the program's process group and every descendant that left it and
   was handed to the keeper as a subreaper, until none is left. */
static void KillEverything(pid_t program) {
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
        kill((pid_t)pid, SIGKILL);
        kill((pid_t)-pid, SIGKILL);
      }
      while (*p != '\0' && (*p < '0' || *p > '9')) ++p;
    }
    int status;
    /* Without a list of children only the group can be killed, and waiting
       for what left it could last for ever. */
    const pid_t reaped = waitpid(-1, &status, fd >= 0 ? 0 : WNOHANG);
    if (reaped < 0 && errno == EINTR) continue;
    if (reaped <= 0) return;
  }
}

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  char* end = NULL;
  const long long deadline = strtoll(argv[1], &end, 10);
  if (*end != '\0') return 2;
  const struct sigaction ignore = {.sa_handler = SIG_IGN};
  const int ignored[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};
  for (size_t i = 0; i < sizeof ignored / sizeof ignored[0]; ++i) sigaction(ignored[i], &ignore, NULL);
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  /* The program gets standard input, output and error alone. */
  fcntl(kKeeperLifeFd, F_SETFD, FD_CLOEXEC);
  fcntl(kKeeperResultFd, F_SETFD, FD_CLOEXEC);

  /* The keeper is single-threaded and only waits until the exec. */
  const pid_t program = vfork();
  if (program < 0) {
    Send(kKeeperNoFork, errno, 0);
    return 0;
  }
  if (program == 0) Program(argv[2], argv + 3);
  /* From here only the program and what it starts hold the output pipe, so
     that the runner sees its end when they are all gone. */
  dup2(0, 1);
  dup2(0, 2);
  const int pidfd = (int)syscall(SYS_pidfd_open, program, 0);
  int outcome = kKeeperTimedOut;
  siginfo_t info = {0};
  for (;;) {
    info.si_pid = 0;
    if (waitid(P_PID, (id_t)program, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == program) {
      outcome = kKeeperEnded;
      break;
    }
    const long long left = deadline - MillisecondsNow();
    if (left <= 0) break;
    struct pollfd fds[2] = {{kKeeperLifeFd, POLLIN, 0}, {pidfd, POLLIN, 0}};
    /* Without a pidfd the program is looked at every 10 ms. */
    const long long most = pidfd >= 0 ? 60000 : 10;
    if (poll(fds, 2, (int)(left < most ? left : most)) > 0 && fds[0].revents != 0) {
      outcome = kKeeperHostGone;
      break;
    }
  }
  KillEverything(program);
  Send(outcome, info.si_code, info.si_status);
  return 0;
}
