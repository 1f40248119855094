// Internal helpers around the per-thread error state of qlibc.h.
#ifndef QUOR_APPLIANCE_ERROR_H
#define QUOR_APPLIANCE_ERROR_H

#include "qlibc.h"

namespace quor {
namespace platform {

/// Records `code` with the caller's file and line and returns -1, so a
/// failing function ends with `return QUOR_FAIL(code);`.
int Fail(int code, const char* file, int line);

/// The one errno-to-code mapping of the layer: ENOENT -> NOT_FOUND, ENOMEM
/// -> NO_MEMORY, EWOULDBLOCK -> BUSY, EINVAL -> INVALID_ARG, anything
/// else -> `otherwise`.
int CodeFromErrno(int err, int otherwise);

/// Keeps the record of a failure across the clean-up that follows it: what
/// the clean-up records is dropped, and the first failure's record is back,
/// when the guard goes.
class KeepFailure {
 public:
  KeepFailure() : code_(QLIBCErrGet()), file_(QLIBCErrorGetFile()), line_(QLIBCErrorGetLine()) {}
  ~KeepFailure() { QLIBCErrSetEx(code_, file_, line_); }
  KeepFailure(const KeepFailure&) = delete;
  KeepFailure& operator=(const KeepFailure&) = delete;

 private:
  const int code_;
  const char* const file_;
  const int line_;
};

}  // namespace platform
}  // namespace quor

#define QUOR_FAIL(code) ::quor::platform::Fail((code), __FILE_NAME__, __LINE__)
#define QUOR_FAIL_ERRNO(err, otherwise) \
  QUOR_FAIL(::quor::platform::CodeFromErrno((err), (otherwise)))

#endif  // QUOR_APPLIANCE_ERROR_H
