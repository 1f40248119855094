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
    case kHostCrossSite: return 403;
    case kHostMisdirected: return 421;
    case kHostUnknownError:
    case kHostNoAnswer:
    case kHostHandlerThrew:
      return 500;
  }
  return 500;
}

const char* HostCodeName(HostCode code) {
  switch (code) {
    case kHostOk: return "ok";
    case kHostUnknownError: return "unknown error";
    case kHostBadRequest: return "malformed request";
    case kHostUnknownApi: return "unknown API";
    case kHostUnknownMethod: return "unknown method";
    case kHostBadVersion: return "unsupported version";
    case kHostNoAnswer: return "no answer from handler";
    case kHostHandlerThrew: return "handler threw";
    case kHostTooLarge: return "request too large";
    case kHostUnsupported: return "unsupported HTTP method or content type";
    case kHostNotFound: return "no such path";
    case kHostUnauthorized: return "missing or wrong access token";
    case kHostBusy: return "connection limit reached";
    case kHostCrossSite: return "request from another site";
    case kHostMisdirected: return "Host names none of this host's names";
  }
  return "unknown error";
}

}  // namespace quor::host
