// The access token that guards listeners other than loopback.
#ifndef QUOR_HOST_TOKEN_H
#define QUOR_HOST_TOKEN_H

#include <cstddef>
#include <string>

namespace quor::host {

/// Reads the token from the first line of `path` (line end dropped). The
/// token must be 1 to 4096 visible ASCII characters (0x21-0x7E), the
/// characters a bearer token can carry; no more than a token and its line end
/// is ever read. The file must be a regular file that neither group nor
/// others may read, write or run (as ssh asks of keys). Returns false, with
/// `*error` naming the problem and its remedy but never the token, otherwise.
bool ReadTokenFile(const std::string& path, std::string* token, std::string* error);

/// What a token's length and alphabet can hold of randomness at most, in
/// bits: its length times log2 of the alphabet its characters are drawn
/// from (hex digits 16, one case of letters 26, base64url 64, visible ASCII
/// 94, and so on). A token of fewer than 8 distinct characters counts 0
/// however long it is ("aaaa...", "abab..."), which a random one of the
/// lengths that reach 128 bits almost never is.
double TokenStrengthBits(const std::string& token);

/// The least a token must hold: a guess must take about 2^127 tries.
inline constexpr double kMinTokenBits = 128;

/// False, with `*error` saying how to make a good one, when the token of
/// `path` holds less than kMinTokenBits. The token itself is never named.
bool CheckTokenStrength(const std::string& token, const std::string& path, std::string* error);

/// `bytes` bytes of the kernel's randomness as base64url without padding.
/// False with `*error` on failure.
bool RandomText(size_t bytes, std::string* text, std::string* error);

/// A new token: 32 bytes of the kernel's randomness as base64url without
/// padding (43 characters, 256 bits). False with `*error` on failure.
bool NewToken(std::string* token, std::string* error);

/// The SHA-256 of `secret` in lowercase hex: what the host keeps of a
/// secret of 128 bits or more in place of the secret itself.
std::string SecretHash(const std::string& secret);

/// Writes a new token and a line end to `path`, a new file of mode 0600
/// whatever the umask; a file already there is never replaced (false, with
/// `*error` saying so).
bool WriteNewTokenFile(const std::string& path, std::string* error);

/// Writes all of `text` to `fd`, going on after a signal; false on an error.
bool WriteAll(int fd, const std::string& text);

/// Compares in time that depends only on the length of `expected`.
bool TokenMatches(const std::string& given, const std::string& expected);

/// The token of an Authorization header value "Bearer TOKEN" (scheme in
/// any case, spaces around the token allowed); false for anything else, or
/// a null header.
bool BearerToken(const char* header, std::string* token);

/// True when an Authorization header value is "Bearer <expected>" (scheme in
/// any case, spaces around the token allowed). A null header is false.
bool AuthorizationMatches(const char* header, const std::string& expected);

}  // namespace quor::host

#endif  // QUOR_HOST_TOKEN_H
