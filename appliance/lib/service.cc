// Service control (QLIBNetService) and the high-availability check.
//
// The one service the layer knows is the host-name service
// (QLIB_NET_SERVICE_HOSTNAME): starting or reloading it writes the host
// name into $QUOR_ROOT/etc/hosts as the line "127.0.1.1\tNAME", as the
// services tied to the host name need; stopping it removes that line. Each
// operation records state="running"|"stopped" and the last action in
// $QUOR_ROOT/var/run/quor/services/hostname.
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "error.h"
#include "files.h"
#include "journal.h"
#include "keyvalue.h"
#include "quor_net.h"
#include "root.h"
#include "service.h"
#include "service_guard.h"

namespace {

// Applies host-name service actions to the hosts file and a state file, and tells whether the HA
// process is alive. A request passes from QLIBNetService to NetService, which checks it and takes
// the restart guard, and then to HostnameService, which changes the hosts line before it records
// the new state. The HA check shares none of this and only reads a pid file.
const char kHostsFile[] = "/etc/hosts";
const char kHostnameServiceState[] = "/var/run/quor/services/hostname";
const char kHaPidFile[] = "/var/run/quorha.pid";

bool IsLoopbackNameLine(std::string_view line) {
  return line.compare(0, 9, "127.0.1.1") == 0 &&
         (line.size() == 9 || line[9] == ' ' || line[9] == '\t');
}

}  // namespace

namespace quor {
namespace platform {

int WriteLoopbackNameLine(const std::string& name, bool onlyWhenPresent) {
  FileRewrite rewrite;
  std::string content;
  bool missing = false;
  int rc = rewrite.Begin(RootPath(kHostsFile));
  if (rc == 0) rc = rewrite.Read(content, &missing);
  if (rc < 0) return QUOR_FAIL_ERRNO(-rc, QLIBC_ERR_IO);
  bool present = false;
  // The predicate also notes whether any line matched, so `present` is settled only once
  // ReplaceLines has returned. An empty name gives an empty block, which turns the replacement
  // into a removal.
  const std::string out = ReplaceLines(
      content,
      [&present](std::string_view line) {
        const bool match = IsLoopbackNameLine(line);
        present = present || match;
        return match;
      },
      name.empty() ? std::string() : "127.0.1.1\t" + name + "\n");
  if (onlyWhenPresent && !present) return 0;
  // Equal text saves the write only for a file that exists. A missing one goes on to Commit even
  // with empty text, as when the service is stopped without a hosts file.
  if (!missing && out == content) return 0;
  rc = rewrite.Commit(out);
  return rc < 0 ? QUOR_FAIL_ERRNO(-rc, QLIBC_ERR_IO) : 0;
}

}  // namespace platform
}  // namespace quor

namespace {

int HostnameService(int action, uint32_t flags) {
  std::string name;
  // For a stop the name stays empty, which makes WriteLoopbackNameLine remove the line.
  if (action != QLIB_NET_SERVICE_STOP) {
    char buf[HOST_NAME_MAX + 2] = {};
    // The call is told one byte less than the zeroed buffer has, so the text stays terminated even
    // if the name is cut.
    if (gethostname(buf, sizeof buf - 1) < 0) return QUOR_FAIL(QLIBC_ERR_SYSTEM);
    name = buf;
  }
  if (quor::platform::WriteLoopbackNameLine(name, false) < 0) return -1;
  const std::string state = quor::platform::RootPath(kHostnameServiceState);
  // The state is recorded only after the hosts file was dealt with, so a failure there leaves the
  // previous state standing.
  int rc = quor::platform::MakeDirs(quor::platform::DirName(state));
  if (rc < 0) return QUOR_FAIL_ERRNO(-rc, QLIBC_ERR_IO);
  const char* actionName = action == QLIB_NET_SERVICE_START  ? "start"
                           : action == QLIB_NET_SERVICE_STOP ? "stop"
                                                             : "reload";
  char flagText[16];
  std::snprintf(flagText, sizeof flagText, "0x%x", static_cast<unsigned>(flags));
  // The keys are written one by one and the first failure stops the rest, so those written before
  // it remain.
  if (quor::platform::WriteKey(state, "state", action == QLIB_NET_SERVICE_STOP ? "stopped" : "running") < 0 ||
      quor::platform::WriteKey(state, "last_action", actionName) < 0 ||
      quor::platform::WriteKey(state, "last_flags", flagText) < 0) {
    return -1;
  }
  return 0;
}

int NetService(uint32_t mask, int action, const QLIB_NET_SERVICE_OPT* opt) {
  // One unknown bit refuses the whole request, even when the host-name bit is set as well.
  if ((mask & ~QLIB_NET_SERVICE_HOSTNAME) != 0) return QUOR_FAIL(QLIBC_ERR_INVALID_ARG);
  if (action != QLIB_NET_SERVICE_START && action != QLIB_NET_SERVICE_STOP &&
      action != QLIB_NET_SERVICE_RELOAD) {
    return QUOR_FAIL(QLIBC_ERR_INVALID_ARG);
  }
  // An empty mask succeeds without taking the guard, but only after the action was checked.
  if (mask == 0) return 0;
  // The guard lasts as long as this object, so it must stay in scope until HostnameService
  // returns. Enter waits for another holder, but returns at once if this thread already holds the
  // guard.
  quor::platform::ServiceRestartScope restart;
  if (restart.Enter() < 0) return -1;
  return HostnameService(action, opt != nullptr ? opt->flags : 0);
}

}  // namespace

extern "C" {

int QLIBNetService(uint32_t mask, int action, const QLIB_NET_SERVICE_OPT* pOpt) {
  int rc = NetService(mask, action, pOpt);
  quor::platform::JournalLine line("QLIBNetService");
  line.Arg(mask).Arg(action);
  if (line.On()) {
    Json::Value words;
    // Without options `words` stays a JSON null, which sets that case apart from four zeros.
    if (pOpt != nullptr) {
      for (uint32_t w : {pOpt->reserved0, pOpt->flags, pOpt->reserved2, pOpt->reserved3}) words.append(w);
    }
    line.Arg(words);
  }
  line.Write(rc);
  return rc;
}

// Running when $QUOR_ROOT/var/run/quorha.pid names a live process.
int QUORHAIsRunning(void) {
  int running = 0;
  std::string content;
  if (quor::platform::ReadWholeFile(quor::platform::RootPath(kHaPidFile), content) == 0) {
    char* end = nullptr;
    long pid = std::strtol(content.c_str(), &end, 10);
    // The number must be followed by the end of the text or a newline: "812\n" passes, while
    // "812x" and an empty file do not.
    bool whole = end != content.c_str() && (*end == '\0' || *end == '\n');
    // Zero and negative values would make kill address process groups, and a value above INT_MAX
    // would not survive the cast to pid_t.
    if (whole && pid > 0 && pid <= INT_MAX) {
      // Signal 0 delivers nothing and only tests that the process exists. EPERM also means that it
      // exists, but belongs to someone this process may not signal.
      running = kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
    }
  }
  quor::platform::JournalLine("QUORHAIsRunning").Write(running);
  return running;
}

}  // extern "C"
