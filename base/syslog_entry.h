// The C library's syslog entry points, defined to hand every line to
// quor::OnSyslog, which the program including this defines. A program that
// defines them replaces the C library's for itself and, where it exports
// them, for the libraries it loads. Include it in one source file only,
// before any other header: _FORTIFY_SOURCE's inline syslog would clash.
#ifndef QUOR_BASE_SYSLOG_ENTRY_H
#define QUOR_BASE_SYSLOG_ENTRY_H

#undef _FORTIFY_SOURCE

#include <cstdarg>

namespace quor {
void OnSyslog(int priority, const char* format, va_list args);
}  // namespace quor

// Both names the C library may route a call through (_FORTIFY_SOURCE turns
// syslog into __syslog_chk in what was built with it).
extern "C" {

void syslog(int priority, const char* format, ...);
void vsyslog(int priority, const char* format, va_list args);
void __syslog_chk(int priority, int flag, const char* format, ...);
void __vsyslog_chk(int priority, int flag, const char* format, va_list args);

void syslog(int priority, const char* format, ...) {
  va_list args;
  va_start(args, format);
  quor::OnSyslog(priority, format, args);
  va_end(args);
}

void vsyslog(int priority, const char* format, va_list args) { quor::OnSyslog(priority, format, args); }

void __syslog_chk(int priority, int, const char* format, ...) {
  va_list args;
  va_start(args, format);
  quor::OnSyslog(priority, format, args);
  va_end(args);
}

void __vsyslog_chk(int priority, int, const char* format, va_list args) { quor::OnSyslog(priority, format, args); }

}  // extern "C"

#endif  // QUOR_BASE_SYSLOG_ENTRY_H
