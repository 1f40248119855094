// The C library's syslog is this capture's; the header must come first.
#include "syslog_entry.h"

#include "log_capture.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {

std::mutex gMutex;
std::vector<std::string> gLines;

void Capture(const char* format, va_list args) {
  char line[1024];
  std::vsnprintf(line, sizeof line, format, args);
  std::lock_guard<std::mutex> lock(gMutex);
  gLines.emplace_back(line);
}

}  // namespace

namespace quor {
namespace test {

std::vector<std::string> LogLines() {
  std::lock_guard<std::mutex> lock(gMutex);
  return gLines;
}

void ClearLog() {
  std::lock_guard<std::mutex> lock(gMutex);
  gLines.clear();
}

bool Logged(const std::string& text) {
  for (const std::string& line : LogLines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace test
}  // namespace quor

namespace quor {
void OnSyslog(int, const char* format, va_list args) { Capture(format, args); }
}  // namespace quor
