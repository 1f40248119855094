// The host name: the kernel's (gethostname/sethostname), kept across
// restarts in $QUOR_ROOT/etc/hostname.
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "error.h"
#include "files.h"
#include "journal.h"
#include "quor_net.h"
#include "root.h"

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

int SetHostname(const char* name) {
  if (name == nullptr) return QUOR_FAIL(QLIBC_ERR_INVALID_ARG);
  if (!BlQLIBIsHostname(name)) return QUOR_FAIL(QLIBC_ERR_BAD_VALUE);
  char old[HOST_NAME_MAX + 2] = {};
  if (gethostname(old, sizeof old - 1) < 0) return QUOR_FAIL(QLIBC_ERR_SYSTEM);
  if (sethostname(name, std::strlen(name)) < 0) return QUOR_FAIL(QLIBC_ERR_SYSTEM);
  quor::platform::FileRewrite rewrite;
  int rc = rewrite.Begin(quor::platform::RootPath(kHostnameFile), true);
  if (rc == 0) rc = rewrite.Commit(std::string(name) + "\n");
  if (rc < 0) {
    // Not kept across restarts: put the old name back so that the kernel and
    // the file do not disagree, and report the failure.
    if (sethostname(old, std::strlen(old)) < 0) return QUOR_FAIL(QLIBC_ERR_SYSTEM);
    return QUOR_FAIL_ERRNO(-rc, QLIBC_ERR_IO);
  }
  return 0;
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
