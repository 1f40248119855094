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

}  // namespace platform
}  // namespace quor

#define QUOR_FAIL(code) ::quor::platform::Fail((code), __FILE_NAME__, __LINE__)
#define QUOR_FAIL_ERRNO(err, otherwise) \
  QUOR_FAIL(::quor::platform::CodeFromErrno((err), (otherwise)))

#endif  // QUOR_APPLIANCE_ERROR_H
