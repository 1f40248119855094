// The host's own answer codes and exit statuses. The codes sit below 4000
// so that they never meet a module's codes; host/README.md lists them for
// clients.
#ifndef QUOR_HOST_HOST_CODE_H
#define QUOR_HOST_HOST_CODE_H

namespace quor::host {

inline constexpr int kExitOk = 0;
inline constexpr int kExitApiError = 1;
inline constexpr int kExitHostError = 2;  ///< also a usage error

enum HostCode : int {
  kHostOk = 0,
  kHostUnknownError = 100,    ///< the host failed in a way it did not foresee
  kHostBadRequest = 101,      ///< api/version/method missing or malformed, bad body
  kHostUnknownApi = 102,      ///< no module serves the API
  kHostUnknownMethod = 103,   ///< the API version has no such method
  kHostBadVersion = 104,      ///< the API exists, but not in that version
  kHostNoAnswer = 105,        ///< the handler returned without answering
  kHostHandlerThrew = 106,    ///< the handler let an exception out
  kHostTooLarge = 107,        ///< the request body is over the size limit
  kHostUnsupported = 108,     ///< HTTP method or content type not served
  kHostNotFound = 109,        ///< a path other than the entry point
  kHostUnauthorized = 119,    ///< no valid credential: a missing or wrong token, an ended session, a wrong password
  kHostBusy = 120,            ///< no connection place, handler thread or password check is free
  kHostSignInThrottled = 121, ///< too many wrong tokens or passwords from the client's address, or passwords for the account
  kHostCallerRefused = 122,   ///< a Unix-socket caller who is neither root nor of the socket's group
  kHostForbidden = 123,       ///< a viewer or a read-only token called a method that may change something
  kHostCrossSite = 130,       ///< a request sent by a page of another site, or a cookie's that does not show the page sent it
  kHostMisdirected = 131,     ///< a Host header that names none of this host's names
};

/// The HTTP status a host code is answered with. Codes that come out of
/// dispatch for a well-formed request (102-104) share 200 with module answers;
/// requests refused before dispatch get a 4xx status, faults of the server
/// side (100, 105, 106) 500.
unsigned HttpStatusFor(HostCode code);

}  // namespace quor::host

#endif  // QUOR_HOST_HOST_CODE_H
