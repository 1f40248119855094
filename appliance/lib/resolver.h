// The resolver file format ("nameserver ADDR" lines among others), shared
// by the resolver file and the DHCP-supplied servers file.
#ifndef QUOR_APPLIANCE_RESOLVER_H
#define QUOR_APPLIANCE_RESOLVER_H

#include <string>
#include <vector>

namespace quor {
namespace platform {

/// Appliance paths of the name-server state (resolve with RootPath).
extern const char kResolvFile[];       ///< servers in force: "/etc/resolv.conf"
extern const char kDhcpServersFile[];  ///< DHCP-supplied: "/var/lib/quor/dhcp/resolv.dhcp"
extern const char kDnsLockFile[];      ///< serialises mode and servers: "/var/lock/quor/dns.lock"

/// The servers of the "nameserver ADDR" lines, in file order: only what the
/// C library's resolver would use, a numeric IPv4 or IPv6 address
/// (QUORNetGetAddrType); every other value (a name, "-f", junk, none) is
/// skipped with a log line naming `source`, the file it came from.
std::vector<std::string> ParseNameServers(const std::string& content, const std::string& source);

/// `content` with its "nameserver" lines replaced by one line per server,
/// placed where the first such line was (at the end when there was none);
/// every other line kept byte for byte.
std::string ReplaceNameServers(const std::string& content, const std::vector<std::string>& servers);

/// Who manages a resolver file that is a symbolic link to `target`, told by
/// the folder the link points into: "resolvconf", "systemd-resolved",
/// "NetworkManager", or "the program that keeps TARGET" for any other.
std::string ResolverManager(const std::string& target);

}  // namespace platform
}  // namespace quor

#endif  // QUOR_APPLIANCE_RESOLVER_H
