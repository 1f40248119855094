#include "config_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace quor::host {

namespace {

std::string Trim(const std::string& text) {
  const char* const kBlanks = " \t\r";
  const size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

bool IsName(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

}  // namespace

bool ParseConfig(const std::string& text, std::vector<ConfigEntry>* entries, std::string* problem) {
  std::istringstream lines(text);
  std::string line;
  for (unsigned number = 1; std::getline(lines, line); ++number) {
    const std::string trimmed = Trim(line);
    if (trimmed.empty() || trimmed[0] == '#') continue;
    ConfigEntry entry;
    entry.line = number;
    const size_t equals = trimmed.find('=');
    entry.name = Trim(trimmed.substr(0, equals));
    if (equals != std::string::npos) {
      entry.hasValue = true;
      entry.value = Trim(trimmed.substr(equals + 1));
    }
    if (!IsName(entry.name)) {
      *problem = "line " + std::to_string(number) + ": not 'name = value' or a name alone";
      return false;
    }
    entries->push_back(std::move(entry));
  }
  return true;
}

bool ReadConfigFile(const std::string& path, std::string* text, std::string* problem) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    *problem = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  std::ostringstream content;
  content << file.rdbuf();
  if (file.bad()) {
    *problem = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  *text = content.str();
  return true;
}

}  // namespace quor::host
