/*
 * Sends one formatted message to syslog behind its file and line; the buffer holds 511 characters,
 * so a longer message is cut.
 */
#include "log.h"

#include <syslog.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>

namespace quor {
namespace platform {

void Log(int priority, const char* file, int line, const char* format, ...) {
  const int saved = errno;
  char message[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  syslog(priority, "%s:%d %s", file, line, message);
  errno = saved;
}

}  // namespace platform
}  // namespace quor
