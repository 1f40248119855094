// The interface configuration of ifupdown (Debian's /etc/network/interfaces),
// read for the one fact the layer needs of it: whether IPv4 comes by DHCP.
#ifndef QUOR_APPLIANCE_IFUPDOWN_H
#define QUOR_APPLIANCE_IFUPDOWN_H

#include <string>

namespace quor {
namespace platform {

/// How ifupdown configures IPv4 on `ifname`, from /etc/network/interfaces
/// under the root and the files it includes ("source PATTERN", relative
/// patterns to the including file's folder; "source-directory DIR", the
/// files named of letters, digits, '_' and '-'), at most 8 deep, each file
/// once. 1 when an "iface IFNAME inet METHOD" stanza names it, `*dhcp` then
/// true when one such stanza's METHOD is "dhcp"; 0 when none does or there
/// is no such file; negative with the error state set when a file cannot
/// be read.
int IfupdownInetDhcp(const std::string& ifname, bool* dhcp);

}  // namespace platform
}  // namespace quor

#endif  // QUOR_APPLIANCE_IFUPDOWN_H
