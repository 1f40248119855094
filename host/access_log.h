// The host's one line per request.
#ifndef QUOR_HOST_ACCESS_LOG_H
#define QUOR_HOST_ACCESS_LOG_H

namespace quor {
namespace host {

/// The name the host logs under (openlog's ident and the stderr prefix).
extern const char kLogIdent[];

/// Writes one access line at LOG_INFO: through syslog when the system log
/// can be reached (syslog copies it to standard error, LOG_PERROR), else
/// straight to standard error in the same form, "ident[pid]: line". Without
/// a log daemon, glibc's syslog opens, fails to connect and closes a socket
/// for every line under one process-wide lock, which caps the request rate.
/// Whether the log can be reached is decided at the first line. Lines to
/// standard error are written whole and in order; one may still be on its
/// way when this returns, written by a thread logging at the same time.
void LogAccess(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace host
}  // namespace quor

#endif  // QUOR_HOST_ACCESS_LOG_H
