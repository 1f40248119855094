// The host name: the kernel's (gethostname/sethostname), kept across
// restarts in $QUOR_ROOT/etc/hostname.
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "error.h"
#include "files.h"
#include "ignore_result.h"
#include "journal.h"
#include "quor_net.h"
#include "root.h"
#include "service.h"

namespace {

const char kHostnameFile[] = "/etc/hostname";

int GetHostname(char* out) {
  if (out == nullptr) return QUOR_FAIL(QLIBC_ERR_INVALID_ARG);
  char name[HOST_NAME_MAX + 2] = {};
  if (gethostname(name, sizeof name - 1) < 0) return QUOR_FAIL(QLIBC_ERR_SYSTEM);
  size_t len = std::strlen(name);
  if (len >= QUOR_HOSTNAME_BUF_SIZE) return QUOR_FAIL(QLIBC_ERR_BAD_VALUE);
  std::memcpy(out, name, len + 1);
  return 0;
}

// Writes `text` as the whole of etc/hostname.
int WriteHostnameFile(const std::string& text) {
  quor::platform::FileRewrite rewrite;
  int rc = rewrite.Begin(quor::platform::RootPath(kHostnameFile), true);
  if (rc == 0) rc = rewrite.Commit(text);
  return rc < 0 ? QUOR_FAIL_ERRNO(-rc, QLIBC_ERR_IO) : 0;
}

// The host name is written in three places; what every reader takes for it
// is the kernel's, so the kernel's is written last. A change cut short (the
// process killed between two writes) then still reads as the old name, and
// sending the same name again completes it. A write that fails puts back
// the files written before it.
int SetHostname(const char* name) {
  if (name == nullptr) return QUOR_FAIL(QLIBC_ERR_INVALID_ARG);
  if (!BlQLIBIsHostname(name)) return QUOR_FAIL(QLIBC_ERR_BAD_VALUE);
  char old[HOST_NAME_MAX + 2] = {};
  if (gethostname(old, sizeof old - 1) < 0) return QUOR_FAIL(QLIBC_ERR_SYSTEM);
  std::string oldFile;
  const int read = quor::platform::ReadWholeFile(quor::platform::RootPath(kHostnameFile), oldFile);
  if (read < 0 && read != -ENOENT) return QUOR_FAIL_ERRNO(-read, QLIBC_ERR_IO);

  if (WriteHostnameFile(std::string(name) + "\n") < 0) return -1;
  int rc = quor::platform::WriteLoopbackNameLine(name, true);
  if (rc == 0 && sethostname(name, std::strlen(name)) < 0) rc = QUOR_FAIL(QLIBC_ERR_SYSTEM);
  if (rc == 0) return 0;
  // Keep the first failure's record over whatever putting back records.
  const int code = QLIBCErrGet();
  const char* file = QLIBCErrorGetFile();
  const int line = QLIBCErrorGetLine();
  // Best effort: what cannot be put back is overwritten by the next change.
  quor::IgnoreResult(quor::platform::WriteLoopbackNameLine(old, true));
  if (read == 0) {
    quor::IgnoreResult(WriteHostnameFile(oldFile));
  } else {
    quor::IgnoreResult(unlink(quor::platform::RootPath(kHostnameFile).c_str()));
  }
  QLIBCErrSetEx(code, file, line);
  return -1;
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
