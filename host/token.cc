#include "token.h"

#include <strings.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace quor::host {

namespace {
constexpr size_t kMaxToken = 4096;
}

bool ReadTokenFile(const std::string& path, std::string* token, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot read token file " + path;
    return false;
  }
  std::string line;
  std::getline(in, line);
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
