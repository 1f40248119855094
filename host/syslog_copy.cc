// The executable's own syslog: every line of the host, the platform library
// and the modules goes to the system log as the C library sends it, and, when
// standard error is not the journal already, to standard error through the
// host's non-blocking path. The C library's LOG_PERROR copy is a blocking
// write: a standard error that nobody reads would stop every thread that
// logs, the handler of each request among them.
//
// Linked into the quor-webapi executables only, which export these names so
// that the libraries and modules they load call them in place of the C
// library's.
#include "syslog_entry.h"

#include <dlfcn.h>
#include <syslog.h>

#include <cerrno>
#include <cstdarg>

#include "access_log.h"
#include "journal_stream.h"

namespace quor {

using VsyslogFunction = void (*)(int, const char*, va_list);

void OnSyslog(int priority, const char* format, va_list args) {
  const int saved = errno;  // for a format's %m, whatever the copy does to it
  // Standard error under the service manager is the journal, which has the
  // line from the system log already.
  static const bool copy = !host::StandardErrorIsJournal();
  if (copy && (setlogmask(0) & LOG_MASK(LOG_PRI(priority)))) {
    va_list line;
    va_copy(line, args);
    host::WriteStandardErrorLine(format, line);
    va_end(line);
    errno = saved;
  }
  static const auto real = reinterpret_cast<VsyslogFunction>(dlsym(RTLD_NEXT, "vsyslog"));
  if (real) real(priority, format, args);
  errno = saved;
}

}  // namespace quor
