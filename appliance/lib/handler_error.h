// The per-thread error of quor::network::NetworkHandler.
#ifndef QUOR_APPLIANCE_HANDLER_ERROR_H
#define QUOR_APPLIANCE_HANDLER_ERROR_H

#include <json/value.h>

namespace quor {
namespace platform {

/// The code every network-handler failure reports: the web API's generic
/// failure (4300). The detail is in the error data.
constexpr int kHandlerErrFailed = 4300;

/// Records a network-handler failure on this thread: the code above and the
/// data {"call": call, "reason": reason, "qlibc_code": the system library's
/// code recorded last}. The system library's error state must already be
/// set by the failing step. Returns -1.
int HandlerFail(const char* call, const char* reason);

}  // namespace platform
}  // namespace quor

#endif  // QUOR_APPLIANCE_HANDLER_ERROR_H
