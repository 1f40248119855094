// The host name: the kernel's (gethostname/sethostname), kept across
// restarts in $QUOR_ROOT/etc/hostname.
#include <limits.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "error.h"
#include "files.h"
#include "ignore_result.h"
#include "journal.h"
#include "log.h"
#include "quor_net.h"
#include "read_scope.h"
#include "root.h"
#include "service.h"

namespace {

const char kHostnameFile[] = "/etc/hostname";
// Present from before the first of the three writes until after the last:
// a change cut short leaves it, and only such a change does. The kept name
// alone cannot tell: a kernel name set by other means differs from it too.
const char kPendingFile[] = "/var/lib/quor/hostname.pending";

int GetHostname(char* out) {
  if (out == nullptr) return QUOR_FAIL(QLIBC_ERR_INVALID_ARG);
  std::string name;
  const int rc = quor::platform::KernelHostname(name);
  if (rc < 0) return QUOR_FAIL_ERRNO(-rc, QLIBC_ERR_SYSTEM);
  if (name.size() >= QUOR_HOSTNAME_BUF_SIZE) return QUOR_FAIL(QLIBC_ERR_BAD_VALUE);
  std::memcpy(out, name.c_str(), name.size() + 1);
  return 0;
}

// Writes `text` as the whole of etc/hostname.
int WriteHostnameFile(const std::string& text) {
  quor::platform::FileRewrite rewrite;
  int rc = rewrite.Begin(quor::platform::RootPath(kHostnameFile), true);
  if (rc == 0) rc = rewrite.Commit(text);
  return rc < 0 ? QUOR_FAIL_ERRNO(-rc, QLIBC_ERR_IO) : 0;
}

// Marks a change under way (durably: it must outlive a restart), or ends
// the mark once the three places agree.
int MarkPending(const char* name) {
  const std::string path = quor::platform::RootPath(kPendingFile);
  int rc = quor::platform::MakeDirs(quor::platform::DirName(path));
  quor::platform::FileRewrite rewrite;
  if (rc == 0) rc = rewrite.Begin(path, true);
  if (rc == 0) rc = rewrite.Commit(std::string(name) + "\n");
  return rc < 0 ? QUOR_FAIL_ERRNO(-rc, QLIBC_ERR_IO) : 0;
}

void EndPending() {
  quor::IgnoreResult(unlink(quor::platform::RootPath(kPendingFile).c_str()));
}

// The host name is written in three places; what every reader takes for it
// is the kernel's, so the kernel's is written last. A change cut short (the
// process killed between two writes) then still reads as the old name;
// sending the same name again completes it, and so does the next host's
// start (FinishHostname). A write that fails puts back the files written
// before it.
int SetHostname(const char* name) {
  if (name == nullptr) return QUOR_FAIL(QLIBC_ERR_INVALID_ARG);
  if (!BlQLIBIsHostname(name)) return QUOR_FAIL(QLIBC_ERR_BAD_VALUE);
  char old[HOST_NAME_MAX + 2] = {};
  if (gethostname(old, sizeof old - 1) < 0) return QUOR_FAIL(QLIBC_ERR_SYSTEM);
  std::string oldFile;
  const int read = quor::platform::ReadWholeFile(quor::platform::RootPath(kHostnameFile), oldFile);
  if (read < 0 && read != -ENOENT) return QUOR_FAIL_ERRNO(-read, QLIBC_ERR_IO);

  if (MarkPending(name) < 0) return -1;
  if (WriteHostnameFile(std::string(name) + "\n") < 0) {
    EndPending();
    return -1;
  }
  quor::platform::ReadScopeWrote();
  int rc = quor::platform::WriteLoopbackNameLine(name, true);
  if (rc == 0 && sethostname(name, std::strlen(name)) < 0) rc = QUOR_FAIL(QLIBC_ERR_SYSTEM);
  if (rc == 0) {
    EndPending();
    return 0;
  }
  const quor::platform::KeepFailure keep;
  // Best effort: what cannot be put back is overwritten by the next change,
  // and meanwhile the mark stays for the next start to complete.
  bool back = quor::platform::WriteLoopbackNameLine(old, true) == 0;
  if (read == 0) {
    back = WriteHostnameFile(oldFile) == 0 && back;
  } else {
    back = unlink(quor::platform::RootPath(kHostnameFile).c_str()) == 0 && back;
  }
  if (back) EndPending();
  return -1;
}

int FinishHostname() {
  const std::string pending = quor::platform::RootPath(kPendingFile);
  if (access(pending.c_str(), F_OK) != 0) return errno == ENOENT ? 0 : QUOR_FAIL(QLIBC_ERR_IO);
  std::string kept;
  const int read = quor::platform::ReadWholeFile(quor::platform::RootPath(kHostnameFile), kept);
  if (read < 0) return QUOR_FAIL_ERRNO(-read, QLIBC_ERR_IO);
  if (!kept.empty() && kept.back() == '\n') kept.pop_back();
  if (!BlQLIBIsHostname(kept.c_str())) {
    QUOR_LOG(LOG_ERR, "a host name change was cut short, and etc/hostname holds no host name: "
                      "left as it is");
    return QUOR_FAIL(QLIBC_ERR_BAD_VALUE);
  }
  char before[HOST_NAME_MAX + 2] = {};
  if (gethostname(before, sizeof before - 1) < 0) return QUOR_FAIL(QLIBC_ERR_SYSTEM);
  quor::platform::ReadScopeWrote();
  if (quor::platform::WriteLoopbackNameLine(kept, true) < 0) return -1;
  if (sethostname(kept.c_str(), kept.size()) < 0) return QUOR_FAIL(QLIBC_ERR_SYSTEM);
  EndPending();
  QUOR_LOG(LOG_NOTICE,
           "a host name change was cut short: completed, the kernel (was %s) and etc/hosts "
           "follow etc/hostname (%s)",
           before, kept.c_str());
  return 1;
}

}  // namespace

extern "C" {

int QUORLnxGetHostname(char* szHostname) {
  int rc = GetHostname(szHostname);
  quor::platform::JournalLine line("QUORLnxGetHostname");
  if (rc >= 0) line.Read("hostname", szHostname);
  line.WriteRead(rc);
  return rc;
}

int QUORLnxSetHostname(const char* szHostname) {
  int rc = SetHostname(szHostname);
  quor::platform::JournalLine("QUORLnxSetHostname").Arg(szHostname).Write(rc);
  return rc;
}

int QUORLnxFinishHostname(void) {
  int rc = FinishHostname();
  quor::platform::JournalLine("QUORLnxFinishHostname").Write(rc);
  return rc;
}

// Contract (the header's): one RFC 1123 label, 1 to 63 ASCII letters,
// digits and hyphens, neither beginning nor ending with a hyphen. No dots
// (a label, not a domain name), no underscore, no non-ASCII; an all-digit
// label is accepted, as RFC 1123 allows. Null is not a host name.
int BlQLIBIsHostname(const char* szHostname) {
  if (szHostname == nullptr) return 0;
  size_t len = std::strlen(szHostname);
  if (len == 0 || len > 63) return 0;
  if (szHostname[0] == '-' || szHostname[len - 1] == '-') return 0;
  for (size_t i = 0; i < len; ++i) {
    char c = szHostname[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return 0;
  }
  return 1;
}

}  // extern "C"
