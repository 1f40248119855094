#include "token.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "unique_fd.h"

namespace quor::host {

namespace {
constexpr size_t kMaxToken = 4096;
}  // namespace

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
    if (n == 0 || std::memchr(buffer + used, '\n', static_cast<size_t>(n))) {
      used += static_cast<size_t>(n);
      break;
    }
    used += static_cast<size_t>(n);
  }
  std::string line(buffer, used);
  line = line.substr(0, line.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty() || line.size() > kMaxToken) {
    *error = "token file " + path + " holds no token of 1 to 4096 characters on its first line";
    return false;
  }
  for (char c : line) {
    if (c < 0x21 || c > 0x7e) {
      *error = "token in " + path + " has characters other than visible ASCII";
      return false;
    }
  }
  *token = std::move(line);
  return true;
}

bool TokenMatches(const std::string& given, const std::string& expected) {
  // Every byte of `expected` is visited whatever `given` holds, and no
  // comparison exits early.
  volatile unsigned char diff = given.size() != expected.size();
  for (size_t i = 0; i < expected.size(); ++i) {
    const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff = diff | (g ^ static_cast<unsigned char>(expected[i]));
  }
  return diff == 0;
}

bool AuthorizationMatches(const char* header, const std::string& expected) {
  if (!header || strncasecmp(header, "Bearer ", 7) != 0) return false;
  std::string given(header + 7);
  const size_t first = given.find_first_not_of(" \t");
  if (first == std::string::npos) return false;
  given = given.substr(first, given.find_last_not_of(" \t") - first + 1);
  return TokenMatches(given, expected);
}

}  // namespace quor::host
