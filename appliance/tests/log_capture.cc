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

// Both names the C library may route a call through (_FORTIFY_SOURCE
// turns syslog into __syslog_chk).
extern "C" {

void __syslog_chk(int priority, int flag, const char* format, ...);
void __vsyslog_chk(int priority, int flag, const char* format, va_list args);

void syslog(int, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Capture(format, args);
  va_end(args);
}

void vsyslog(int, const char* format, va_list args) { Capture(format, args); }

void __syslog_chk(int, int, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Capture(format, args);
  va_end(args);
}

void __vsyslog_chk(int, int, const char* format, va_list args) { Capture(format, args); }

}  // extern "C"
