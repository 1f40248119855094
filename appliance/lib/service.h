// The host-name service's line of etc/hosts, for the host-name change too.
#ifndef QUOR_APPLIANCE_SERVICE_H
#define QUOR_APPLIANCE_SERVICE_H

#include <string>

namespace quor {
namespace platform {

/// Sets the 127.0.1.1 line of $QUOR_ROOT/etc/hosts to `name` (in place of
/// the first such line, later ones dropped, else at the end), or removes it
/// when `name` is empty; every other line stays. With `onlyWhenPresent` a
/// file without that line (the service stopped) is left alone. A file that
/// would not change is not rewritten. 0, or negative with the error state set.
int WriteLoopbackNameLine(const std::string& name, bool onlyWhenPresent);

}  // namespace platform
}  // namespace quor

#endif  // QUOR_APPLIANCE_SERVICE_H
