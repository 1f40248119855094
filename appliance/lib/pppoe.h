// The PPPoE interface the configuration names.
#ifndef QUOR_APPLIANCE_PPPOE_H
#define QUOR_APPLIANCE_PPPOE_H

#include <string>

namespace quor {
namespace platform {

/// The kernel name of the PPPoE interface: the key pppoe_ifname of
/// /etc/quorinfo.conf (e.g. "ppp0"). 0 with `ifname` set when one is
/// configured; negative with NOT_FOUND when the key is missing or empty,
/// with BAD_VALUE when it is no interface name, IO when the file cannot be
/// read. `ifname` is untouched on failure.
int ConfiguredPppoeInterface(std::string& ifname);

}  // namespace platform
}  // namespace quor

#endif  // QUOR_APPLIANCE_PPPOE_H
