// The host's one line per request.
#ifndef QUOR_HOST_ACCESS_LOG_H
#define QUOR_HOST_ACCESS_LOG_H

#include <chrono>
#include <cstdarg>
#include <mutex>
#include <string>

namespace quor {
namespace host {

/// The name the host logs under (openlog's ident and the stderr prefix).
extern const char kLogIdent[];

/// Writes one access line at LOG_INFO: through syslog when the system log
/// can be reached (the executable copies syslog's lines to standard error),
/// else straight to standard error in the same form, "ident[pid]: line". Without
/// a log daemon, glibc's syslog opens, fails to connect and closes a socket
/// for every line under one process-wide lock, which caps the request rate.
/// Whether the log can be reached is decided at the first line. Access
/// lines to standard error are queued, never waited for: a thread of their
/// own writes the lines whole and in order, those of some milliseconds in
/// one write; past a bound lines are dropped, and the next line written
/// counts them.
void LogAccess(const char* format, ...) __attribute__((format(printf, 1, 2)));

/// A host line of `priority` (LOG_NOTICE, ...) on the same path as LogAccess,
/// for lines a client can cause: they must not block a request either. On
/// standard error it is written, after the lines queued before it, when
/// this returns (unless standard error takes no more).
void LogHost(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));

/// Writes one line, formatted from `format` and `args`, to standard error in
/// the system log's form ("ident[pid]: line") as LogHost does: never
/// blocking, dropped and counted past its bound. The host copies the system
/// log's lines there with this when standard error is not the journal.
void WriteStandardErrorLine(const char* format, va_list args);

/// How long a thread writing lines out waits after the first for more, to
/// take them all at once.
inline constexpr std::chrono::milliseconds kLogBatchWindow{5};

/// Returns once the lines queued for standard error are written (or it
/// takes no more); at the process's exit too.
void FlushStandardError();

/// One kind of line that a flood could repeat: at most one a second, which
/// counts those left out since the previous one. Thread-safe.
class LogThrottle {
 public:
  /// True when a line may go out now, `*leftOut` then counting those left out.
  bool Allow(std::chrono::steady_clock::time_point now, unsigned long* leftOut);
  /// " (and N more since the last such line)", or "" for none.
  static std::string Since(unsigned long leftOut);

 private:
  std::mutex mutex_;
  bool logged_ = false;
  std::chrono::steady_clock::time_point last_;
  unsigned long leftOut_ = 0;
};

}  // namespace host
}  // namespace quor

#endif  // QUOR_HOST_ACCESS_LOG_H
