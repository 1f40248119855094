// The access token that guards listeners other than loopback.
#ifndef QUOR_HOST_TOKEN_H
#define QUOR_HOST_TOKEN_H

#include <string>

namespace quor::host {

/// Reads the token from the first line of `path` (line end dropped). The
/// token must be 1 to 4096 visible ASCII characters (0x21-0x7E), the
/// characters a bearer token can carry; no more than a token and its line end
/// is ever read. The file must be a regular file that neither group nor
/// others may read, write or run (as ssh asks of keys). Returns false, with
/// `*error` naming the problem and its remedy but never the token, otherwise.
bool ReadTokenFile(const std::string& path, std::string* token, std::string* error);

/// Compares in time that depends only on the length of `expected`.
bool TokenMatches(const std::string& given, const std::string& expected);

/// True when an Authorization header value is "Bearer <expected>" (scheme in
/// any case, spaces around the token allowed). A null header is false.
bool AuthorizationMatches(const char* header, const std::string& expected);

}  // namespace quor::host

#endif  // QUOR_HOST_TOKEN_H
