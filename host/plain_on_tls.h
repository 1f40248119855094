// Plain HTTP sent to an HTTPS listener: a browser given http:// for it
// would otherwise show an empty answer, and nothing would say why.
#ifndef QUOR_HOST_PLAIN_ON_TLS_H
#define QUOR_HOST_PLAIN_ON_TLS_H

#include <sys/socket.h>

#include <string>
#include <string_view>
#include <vector>

namespace quor::host {

/// Whether `first`, a connection's first byte, can begin a TLS handshake
/// (a TLS record of the handshake type).
inline bool BeginsTls(unsigned char first) { return first == 0x16; }

/// The answer, in plain HTTP, to `sent` (what a client sent first, up to a
/// few kilobytes, to an HTTPS listener): one sentence saying to use
/// https:// and the address, then the connection closes. The address is
/// the request's Host where the Host rule (browser_guard.h) allows it, the
/// one the connection arrived on (`local`) otherwise; a GET or HEAD whose
/// Host is allowed is redirected (301) to the same target over https://.
std::string PlainHttpOnTlsAnswer(std::string_view sent, const sockaddr* local, socklen_t localLength,
                                 const std::vector<std::string>& serverNames);

}  // namespace quor::host

#endif  // QUOR_HOST_PLAIN_ON_TLS_H
