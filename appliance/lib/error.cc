// The error state of the system library: one record per thread.
#include "error.h"

#include <cerrno>

namespace {

struct ErrorRecord {
  int code = QLIBC_ERR_NONE;
  // Only the pointer is kept, so the text must outlive the record; QUOR_FAIL passes a string
  // literal.
  const char* file = "";
  int line = 0;
};

thread_local ErrorRecord tError;

}  // namespace

namespace quor {
namespace platform {

int Fail(int code, const char* file, int line) {
  QLIBCErrSetEx(code, file, line);
  return -1;
}

// Expects a positive errno, so callers holding a negative result negate it first: -ENOENT goes in
// as ENOENT and gives QLIBC_ERR_NOT_FOUND.
int CodeFromErrno(int err, int otherwise) {
  switch (err) {
    case ENOENT: return QLIBC_ERR_NOT_FOUND;
    case ENOMEM: return QLIBC_ERR_NO_MEMORY;
    case EWOULDBLOCK: return QLIBC_ERR_BUSY;
    case EINVAL: return QLIBC_ERR_INVALID_ARG;
    default: return otherwise;
  }
}

}  // namespace platform
}  // namespace quor

extern "C" {

int QLIBCErrGet(void) { return tError.code; }

const char* QLIBCErrorGetFile(void) { return tError.file; }

int QLIBCErrorGetLine(void) { return tError.line; }

int QLIBCErrSetEx(int code, const char* file, int line) {
  tError.code = code;
  // A null name is stored as "", so QLIBCErrorGetFile never returns null.
  tError.file = file != nullptr ? file : "";
  tError.line = line;
  return 0;
}

}  // extern "C"
