// The layer's own log lines: to syslog, in the module's form
// "file.cc:LINE message", so that an operator reads both alike. The host
// opens syslog with LOG_PERROR, so they also reach its standard error.
#ifndef QUOR_APPLIANCE_LOG_H
#define QUOR_APPLIANCE_LOG_H

namespace quor {
namespace platform {

/// Writes one line at `priority` (LOG_ERR, LOG_WARNING, ...). Leaves errno
/// and the error state as they were.
void Log(int priority, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

}  // namespace platform
}  // namespace quor

#define QUOR_LOG(priority, ...) ::quor::platform::Log((priority), __FILE_NAME__, __LINE__, __VA_ARGS__)

#endif  // QUOR_APPLIANCE_LOG_H
