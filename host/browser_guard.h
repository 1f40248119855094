// What keeps a browser from being turned against the host: a page of another
// site must not call the API through the administrator's browser, and a name
// of an attacker's that resolves to the appliance (DNS rebinding) must not
// reach it at all. These rules hold for every module.
#ifndef QUOR_HOST_BROWSER_GUARD_H
#define QUOR_HOST_BROWSER_GUARD_H

#include <sys/socket.h>

#include <string>
#include <vector>

namespace quor::host {

/// Headers every answer of the HTTP layer carries (not those the host writes
/// itself to a connection it turns away: the busy 503, a refused Unix
/// caller's 403, the plain answer on an HTTPS port): no framing, no inline
/// or foreign script, style or connection, no referrer, no sniffing.
struct SafetyHeader {
  const char* name;
  const char* value;
};
extern const SafetyHeader kSafetyHeaders[4];

/// The Host header rule. True when `host` (the header's value, null when
/// absent) names, with or without a port:
///  - a loopback address (127.0.0.0/8, [::1]) or "localhost",
///  - the address the connection arrived on (`local`, from getsockname;
///    null or a Unix socket address when there is none),
///  - one of `serverNames`, names or addresses (letter case, one trailing
///    dot and an IPv6 address's brackets do not count),
///  - the machine's host name at the time of the call, or that name with
///    ".local" (the same rule of letter case and trailing dot).
/// A request without a Host header passes (HTTP/1.0 clients; browsers always
/// send one). Anything malformed is false.
bool HostAllowed(const char* host, const sockaddr* local, socklen_t localLength,
                 const std::vector<std::string>& serverNames);

/// True when an API request comes from a page of another origin and must be
/// refused: `fetchSite` (Sec-Fetch-Site) is present and neither "same-origin"
/// nor "none", or `origin` (Origin) is present and is not "http://" (on
/// HTTPS "https://") followed by `host` (an Origin without a Host to compare
/// with is cross-site too). A request without both headers (curl, scripts)
/// is not cross-site.
bool IsCrossSite(const char* fetchSite, const char* origin, const char* host, bool https = false);

/// Sent on every HTTPS answer: a browser that reached the host over HTTPS
/// once never falls back to plain HTTP for it.
inline constexpr SafetyHeader kHstsHeader = {"Strict-Transport-Security", "max-age=31536000"};

}  // namespace quor::host

#endif  // QUOR_HOST_BROWSER_GUARD_H
