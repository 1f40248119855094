#include "host_code.h"

namespace quor::host {

unsigned HttpStatusFor(HostCode code) {
  switch (code) {
    case kHostOk:
    case kHostUnknownApi:
    case kHostUnknownMethod:
    case kHostBadVersion:
      return 200;
    case kHostBadRequest: return 400;
    case kHostTooLarge: return 413;
    case kHostUnsupported: return 415;
    case kHostNotFound: return 404;
    case kHostUnauthorized: return 401;
    case kHostBusy: return 503;
    case kHostSignInThrottled: return 429;
    case kHostCallerRefused: return 403;
    case kHostForbidden: return 403;
    case kHostCrossSite: return 403;
    case kHostMisdirected: return 421;
    case kHostUnknownError:
    case kHostNoAnswer:
    case kHostHandlerThrew:
      return 500;
  }
  return 500;
}

}  // namespace quor::host
