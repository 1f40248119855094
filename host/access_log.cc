#include "access_log.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <mutex>

#include "ignore_result.h"
#include "unique_fd.h"

namespace quor {
namespace host {

const char kLogIdent[] = "quor-webapi";

namespace {

bool SystemLogReachable() {
  const UniqueFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return false;
  sockaddr_un address;
  memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, _PATH_LOG, sizeof(address.sun_path) - 1);
  return connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
}

}  // namespace

void LogAccess(const char* format, ...) {
  static std::once_flag decided;
  static bool viaSyslog = false;
  std::call_once(decided, [] { viaSyslog = SystemLogReachable(); });

  va_list args;
  va_start(args, format);
  if (viaSyslog) {
    vsyslog(LOG_INFO, format, args);
  } else {
    char line[1024];
    int used = snprintf(line, sizeof(line), "%s[%d]: ", kLogIdent, static_cast<int>(getpid()));
    if (used > 0 && static_cast<size_t>(used) < sizeof(line) - 1) {
      const int text = vsnprintf(line + used, sizeof(line) - 1 - static_cast<size_t>(used), format, args);
      if (text > 0) used += std::min(text, static_cast<int>(sizeof(line) - 2) - used);
      line[used++] = '\n';
      // One write, so lines of concurrent requests never interleave.
      IgnoreResult(write(STDERR_FILENO, line, static_cast<size_t>(used)));
    }
  }
  va_end(args);
}

}  // namespace host
}  // namespace quor
