/*
 * Covers the life of the bearer token: making it from kernel randomness, storing it in a private
 * file, reading it back, judging its strength and checking it against a request header.
 * WriteNewTokenFile goes through NewToken and RandomText to WriteAll, and ReadTokenFile accepts
 * the file that results. For a request, AuthorizationMatches takes the token out with BearerToken
 * and compares it with TokenMatches. The functions share no state; those that can fail for an
 * outside reason explain it in `*error`.
 */
#include "token.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>
#include <vector>

#include <gnutls/crypto.h>

#include "unique_fd.h"

namespace quor::host {

namespace {
constexpr size_t kMaxToken = 4096;
}  // namespace

// Takes the first line of a regular file that only its owner can access. `*token` is set only
// after every check has passed.
bool ReadTokenFile(const std::string& path, std::string* token, std::string* error) {
  // Non-blocking, so that a FIFO given by mistake cannot hold the start-up.
  const UniqueFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  struct stat st;
  if (!file.Valid() || fstat(file.Get(), &st) != 0) {
    *error = "cannot read token file " + path + ": " + std::strerror(errno);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    *error = "token file " + path + " is a folder; give the path of the file that holds the token";
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = "token file " + path + " is not a regular file; give the path of a file that holds the token";
    return false;
  }
  // Any permission bit for group or others is refused: 0640 leaves 040 and fails, while 0600 and
  // 0400 pass.
  if (st.st_mode & (S_IRWXG | S_IRWXO)) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    *error = "token file " + path + " is open to group or others (mode " + mode +
             "); make it private: chmod 600 " + path;
    return false;
  }
  // A token and its line end; whatever follows the first line is never read.
  char buffer[kMaxToken + 2];
  size_t used = 0;
  while (used < sizeof buffer) {
    const ssize_t n = read(file.Get(), buffer + used, sizeof buffer - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = "cannot read token file " + path + ": " + std::strerror(errno);
      return false;
    }
    // Stops at the end of the file, so a last line without a line end is accepted, or at the first
    // line end. Searching only the new bytes is enough, because earlier rounds found none.
    if (n == 0 || std::memchr(buffer + used, '\n', static_cast<size_t>(n))) {
      used += static_cast<size_t>(n);
      break;
    }
    used += static_cast<size_t>(n);
  }
  std::string line(buffer, used);
  line = line.substr(0, line.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // The buffer holds 4098 bytes, so 4096 characters with "\r\n" just fit. A longer line fills it
  // without a line end and is still over the limit here, so it is refused and not cut.
  if (line.empty() || line.size() > kMaxToken) {
    *error = "token file " + path + " holds no token of 1 to 4096 characters on its first line";
    return false;
  }
  for (char c : line) {
    // Bytes above 0x7f are refused whether char is signed (negative, below 0x21) or unsigned
    // (above 0x7e). Spaces and tabs fail too.
    if (c < 0x21 || c > 0x7e) {
      *error = "token in " + path + " has characters other than visible ASCII";
      return false;
    }
  }
  *token = std::move(line);
  return true;
}

// Estimates length times log2 of the smallest alphabet that fits the characters, as if each were
// drawn at random. 32 lower-case hex digits with both digits and letters give 32 * 4 = 128 bits.
// Fewer than 8 distinct characters score 0, whatever the length.
double TokenStrengthBits(const std::string& token) {
  if (std::set<char>(token.begin(), token.end()).size() < 8) return 0;
  bool digit = false, lower = false, upper = false, hexLetter = true, urlSafe = true, other = false;
  for (char c : token) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c >= 'a' && c <= 'z') {
      lower = true;
      hexLetter = hexLetter && c <= 'f';
    } else if (c >= 'A' && c <= 'Z') {
      upper = true;
      hexLetter = hexLetter && c <= 'F';
    } else {
      other = true;
      urlSafe = urlSafe && (c == '-' || c == '_');
    }
  }
  // 94 is the count of visible ASCII characters, 64 the letters, digits, '-' and '_'. Letters up
  // to f count as hex only in a single case; mixed case falls through to the sum of the classes
  // seen.
  unsigned alphabet;
  if (other)
    alphabet = urlSafe ? 64 : 94;
  else if (!lower && !upper)
    alphabet = 10;
  else if (hexLetter && !(lower && upper))
    alphabet = digit ? 16 : 6;
  else
    alphabet = (digit ? 10 : 0) + (lower ? 26 : 0) + (upper ? 26 : 0);
  return static_cast<double>(token.size()) * std::log2(static_cast<double>(alphabet));
}

bool CheckTokenStrength(const std::string& token, const std::string& path, std::string* error) {
  if (TokenStrengthBits(token) >= kMinTokenBits) return true;
  *error = "the token in " + path + " is too easy to guess (it holds less than 128 bits of randomness); " +
           "make a new one with 'quor-webapi token new " + path + "' (after removing the old file) or " +
           "'head -c 32 /dev/urandom | base64 > " + path + "'";
  return false;
}

bool RandomText(size_t count, std::string* text, std::string* error) {
  std::vector<unsigned char> bytes(count);
  // getrandom may return fewer bytes than asked or be interrupted by a signal, hence the loop.
  for (size_t got = 0; got < count;) {
    const ssize_t n = getrandom(bytes.data() + got, count - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = std::string("cannot read the kernel's randomness: ") + std::strerror(errno);
      return false;
    }
    got += static_cast<size_t>(n);
  }
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned buffer = 0, bits = 0;
  for (unsigned char byte : bytes) {
    // Old bits shifted out at the top do no harm: at most 5 are pending before a byte is added, so
    // only the low 13 matter.
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(buffer >> bits) & 63];
    }
  }
  // Pads the remaining bits with zeros. 32 bytes are 256 bits: 42 characters take 252, and the
  // last 4 bits make a 43rd.
  if (bits) out += kAlphabet[(buffer << (6 - bits)) & 63];
  explicit_bzero(bytes.data(), bytes.size());
  *text = std::move(out);
  return true;
}

bool NewToken(std::string* token, std::string* error) { return RandomText(32, token, error); }

// Gives 64 lower-case hex digits, or an empty string when the hash fails.
std::string SecretHash(const std::string& secret) {
  unsigned char digest[32];
  if (gnutls_hash_fast(GNUTLS_DIG_SHA256, secret.data(), secret.size(), digest) != 0) return "";
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : digest) {
    hex += kHex[byte >> 4];
    hex += kHex[byte & 15];
  }
  return hex;
}

bool WriteNewTokenFile(const std::string& path, std::string* error) {
  std::string token;
  if (!NewToken(&token, error)) return false;
  token += '\n';
  // O_EXCL makes the existence check and the creation one step, so a token already in use cannot
  // be overwritten.
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.Valid()) {
    *error = errno == EEXIST ? path + " is already there; it is never replaced (remove it first for a new token)"
                             : "cannot make " + path + ": " + std::strerror(errno);
    return false;
  }
  const bool ok = fchmod(fd.Get(), 0600) == 0 && WriteAll(fd.Get(), token);
  explicit_bzero(token.data(), token.size());
  if (!ok || fsync(fd.Get()) != 0 || fd.Close() != 0) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    // Removes the partial file, which would otherwise make the next attempt fail as already there.
    unlink(path.c_str());
    return false;
  }
  return true;
}

// Repeats after short writes and signals. A write of 0 bytes counts as failure, so the loop cannot
// spin.
bool WriteAll(int fd, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool TokenMatches(const std::string& given, const std::string& expected) {
  // Every byte of `expected` is visited whatever `given` holds, and no
  // comparison exits early.
  volatile unsigned char diff = given.size() != expected.size();
  // A missing byte of `given` counts as 0. Differences are only ORed in, so a length mismatch
  // noted at the start stays, even when `given` merely extends `expected`.
  for (size_t i = 0; i < expected.size(); ++i) {
    const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff = diff | (g ^ static_cast<unsigned char>(expected[i]));
  }
  return diff == 0;
}

// The scheme matches in any case, and blanks around the token are dropped: "bearer  abc " gives
// "abc". With nothing but blanks it returns false and leaves `*token` alone.
bool BearerToken(const char* header, std::string* token) {
  if (!header || strncasecmp(header, "Bearer ", 7) != 0) return false;
  std::string given(header + 7);
  const size_t first = given.find_first_not_of(" \t");
  if (first != std::string::npos) *token = given.substr(first, given.find_last_not_of(" \t") - first + 1);
  explicit_bzero(given.data(), given.size());
  return first != std::string::npos;
}

bool AuthorizationMatches(const char* header, const std::string& expected) {
  std::string given;
  const bool matches = BearerToken(header, &given) && TokenMatches(given, expected);
  // Wiped whether or not it matched, since a matching header carries the real token.
  explicit_bzero(given.data(), given.size());
  return matches;
}

}  // namespace quor::host
