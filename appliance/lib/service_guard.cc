#include "service_guard.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <string>

#include "error.h"
#include "handler_error.h"
#include "ignore_result.h"
#include "journal.h"
#include "network_handler.h"
#include "qlibc.h"
#include "root.h"

namespace quor {
namespace platform {

const char kServiceRestartLock[] = "/var/lock/quor/service-restart.lock";

namespace {

// This thread's hold. A thread that ends while holding releases the lock
// with the object.
struct Hold {
  FileLock lock;
  int depth = 0;
};

thread_local Hold tHold;

// The lock file's note: "pid=N mask=0x..." while a holder has it, empty once
// it let go. A holder killed first leaves its note, though the kernel freed
// the lock with the process; whoever takes the lock next (so no one else
// holds it) replaces such a note, naming a process that has ended, by one
// that says the guard is free.
void ClearNoteOfEndedHolder(int fd) {
  char note[64] = {};
  const ssize_t n = pread(fd, note, sizeof note - 1, 0);
  if (n <= 0) return;
  long pid = 0;
  if (std::sscanf(note, "pid=%ld ", &pid) != 1 || pid <= 0) return;
  if (pid == static_cast<long>(getpid()) || kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) return;
  char text[80];
  const int len = std::snprintf(text, sizeof text, "free: pid=%ld ended while holding it\n", pid);
  // Best effort, like the note itself: the lock, not the note, is the guard.
  if (ftruncate(fd, 0) == 0) IgnoreResult(pwrite(fd, text, static_cast<size_t>(len), 0));
}

}  // namespace

bool ThisThreadHoldsServiceGuard() { return tHold.depth > 0; }

int ServiceRestartScope::Enter() {
  if (ThisThreadHoldsServiceGuard()) return 0;
  int rc = m_lock.Lock(RootPath(kServiceRestartLock), true, true);
  if (rc < 0) return QUOR_FAIL_ERRNO(-rc, QLIBC_ERR_IO);
  ClearNoteOfEndedHolder(m_lock.Fd());
  return 0;
}

}  // namespace platform

namespace network {

int NetworkHandler::WaitServiceRestart() {
  int rc = 0;
  if (!platform::ThisThreadHoldsServiceGuard()) {
    platform::FileLock probe;
    int err = probe.Lock(platform::RootPath(platform::kServiceRestartLock), false, true);
    if (err < 0) {
      QUOR_FAIL_ERRNO(-err, QLIBC_ERR_IO);
      rc = platform::HandlerFail("WaitServiceRestart", "cannot take the service-restart lock");
    } else {
      platform::ClearNoteOfEndedHolder(probe.Fd());
    }
  }
  platform::JournalLine("NetworkHandler::WaitServiceRestart").Write(rc);
  return rc;
}

int NetworkHandler::PreventServiceRestart(int mask) {
  int rc = 0;
  platform::Hold& hold = platform::tHold;
  if (hold.depth > 0) {
    ++hold.depth;  // nested hold of the same thread
  } else {
    int err = hold.lock.Lock(platform::RootPath(platform::kServiceRestartLock), true, true);
    if (err < 0) {
      QUOR_FAIL_ERRNO(-err, QLIBC_ERR_IO);
      rc = platform::HandlerFail("PreventServiceRestart", "cannot take the service-restart lock");
    } else {
      hold.depth = 1;
      // Who holds it, for an operator looking at the lock file.
      char note[64];
      int n = std::snprintf(note, sizeof note, "pid=%ld mask=0x%x\n",
                            static_cast<long>(getpid()), static_cast<unsigned>(mask));
      if (ftruncate(hold.lock.Fd(), 0) == 0) {
        IgnoreResult(pwrite(hold.lock.Fd(), note, static_cast<size_t>(n), 0));
      }
    }
  }
  platform::JournalLine("NetworkHandler::PreventServiceRestart").Arg(mask).Write(rc);
  return rc;
}

int NetworkHandler::AllowServiceRestart() {
  platform::Hold& hold = platform::tHold;
  if (hold.depth > 0 && --hold.depth == 0) {
    // A failure leaves only the holder note behind; the lock is released.
    IgnoreResult(ftruncate(hold.lock.Fd(), 0));
    hold.lock.Unlock();
  }
  // Without a hold this does nothing and succeeds.
  platform::JournalLine("NetworkHandler::AllowServiceRestart").Write(0);
  return 0;
}

}  // namespace network
}  // namespace quor
