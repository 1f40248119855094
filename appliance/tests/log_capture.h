// The test programs replace the C library's syslog: the lines the layer
// logs are kept here instead of reaching the machine's log.
#ifndef QUOR_APPLIANCE_TESTS_LOG_CAPTURE_H
#define QUOR_APPLIANCE_TESTS_LOG_CAPTURE_H

#include <string>
#include <vector>

namespace quor {
namespace test {

/// The lines logged since the last ClearLog, formatted, in order.
std::vector<std::string> LogLines();
/// Forgets the lines logged so far.
void ClearLog();
/// True when a line logged since the last ClearLog contains `text`.
bool Logged(const std::string& text);

}  // namespace test
}  // namespace quor

#endif  // QUOR_APPLIANCE_TESTS_LOG_CAPTURE_H
