// The host's small rules on addresses and on text a client chose, each
// written once.
#ifndef QUOR_HOST_NET_TEXT_H
#define QUOR_HOST_NET_TEXT_H

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace quor::host {

/// A whole decimal number: one or more digits and nothing else (no sign,
/// space or base prefix; leading zeros are digits), at most `max`. Returns
/// false, leaving `*out` untouched, otherwise.
bool ParseDecimal(std::string_view text, uint64_t max, uint64_t* out);

/// `text` with ASCII capitals made small; every other byte as it was.
std::string AsciiLower(std::string text);

/// `text` cut to 64 bytes ("..." added), every byte but visible ASCII shown
/// as "?": text a client chose, made harmless for a log line or a reason.
std::string LogSafe(const std::string& text);

/// An IP address as 16 bytes of IPv6, IPv4 in its mapped form (::ffff:a.b.c.d),
/// so that both families compare alike. False for another family or a short
/// `length`, leaving `*out` untouched.
bool AsIpv6(const sockaddr* addr, socklen_t length, in6_addr* out);

/// 127.0.0.0/8 and ::1, also in the IPv4-mapped form.
bool IsLoopback(const in6_addr& addr);

/// A loopback address or a Unix socket.
bool IsLocalAddress(const sockaddr* addr, socklen_t length);

/// The address alone, as the log shows a client: "192.0.2.7", "2001:db8::7";
/// "unix" for a Unix socket or anything else.
std::string AddressText(const sockaddr* addr, socklen_t length);

/// The address with its port, as a listener is named: "127.0.0.1:8080",
/// "[::1]:8080", "unix:/path".
std::string EndpointText(const sockaddr* addr, socklen_t length);

}  // namespace quor::host

#endif  // QUOR_HOST_NET_TEXT_H
