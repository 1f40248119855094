#include "browser_guard.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <unistd.h>

#include <climits>

#include <cstring>

#include "net_text.h"

namespace quor::host {

const SafetyHeader kSafetyHeaders[4] = {
    {"Content-Security-Policy",
     "default-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'; object-src 'none'"},
    {"X-Frame-Options", "DENY"},
    {"Referrer-Policy", "no-referrer"},
    {"X-Content-Type-Options", "nosniff"},
};

namespace {

// The host's one lowercase rule (net_text.h).
std::string (&Lower)(std::string) = AsciiLower;

// The name part of a Host value without its port; false when malformed.
// IPv6 literals keep their brackets off: "[::1]:80" gives "::1" and `*v6`.
bool SplitHost(const std::string& value, std::string* name, bool* v6) {
  std::string port;
  *v6 = false;
  if (!value.empty() && value[0] == '[') {
    const size_t close = value.find(']');
    if (close == std::string::npos) return false;
    *name = value.substr(1, close - 1);
    *v6 = true;
    const std::string rest = value.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port = rest.substr(1);
      if (port.empty()) return false;
    }
  } else {
    // An IPv6 address without brackets fails here: "::1" splits at its first colon and leaves an
    // empty name.
    const size_t colon = value.find(':');
    *name = value.substr(0, colon);
    if (colon != std::string::npos) {
      port = value.substr(colon + 1);
      if (port.empty()) return false;
    }
  }
  uint64_t number = 0;
  // The number is parsed only to check its range and is then dropped. The length limit also
  // refuses zero-padded ports such as "000080".
  if (name->empty() || port.size() > 5 || (!port.empty() && !ParseDecimal(port, 65535, &number))) return false;
  for (char c : *name)
    if (c <= ' ' || c > '~' || c == '/' || c == '@' || c == '\\') return false;
  return true;
}

}  // namespace

bool HostAllowed(const char* host, const sockaddr* local, socklen_t localLength,
                 const std::vector<std::string>& serverNames) {
  if (!host) return true;
  std::string name;
  bool v6 = false;
  if (!SplitHost(host, &name, &v6)) return false;

  in6_addr given{};
  bool numeric = false;
  if (v6) {
    if (inet_pton(AF_INET6, name.c_str(), &given) != 1) return false;
    numeric = true;
  } else {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    numeric = inet_pton(AF_INET, name.c_str(), &v4.sin_addr) == 1 &&
              AsIpv6(reinterpret_cast<const sockaddr*>(&v4), sizeof v4, &given);
  }
  if (numeric) {
    if (IsLoopback(given)) return true;
    in6_addr arrived{};
    if (AsIpv6(local, localLength, &arrived) && std::memcmp(&arrived, &given, sizeof given) == 0)
      return true;
  }

  // A server name may be an address too (one a NAT in front answers on).
  auto canonical = [](std::string text) {
    text = Lower(text);
    if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
  };
  name = canonical(name);
  if (name.empty()) return false;
  if (!numeric && name == "localhost") return true;
  for (const std::string& allowed : serverNames)
    if (name == canonical(allowed)) return true;
  // The machine's own name as the kernel has it now, so a rename counts at
  // once, and its mDNS name.
  char own[HOST_NAME_MAX + 1] = "";
  if (!numeric && gethostname(own, sizeof own - 1) == 0 && own[0]) {
    const std::string self = canonical(own);
    if (!self.empty() && (name == self || name == self + ".local")) return true;
  }
  return false;
}

bool IsCrossSite(const char* fetchSite, const char* origin, const char* host, bool https) {
  // "same-site" is refused like "cross-site". A value that passes does not settle it: Origin is
  // still compared below.
  if (fetchSite && strcasecmp(fetchSite, "same-origin") != 0 && strcasecmp(fetchSite, "none") != 0)
    return true;
  if (!origin) return false;
  if (!host) return true;
  // Browsers leave the default port out of both; a client that writes it in
  // one of them only is still the same origin.
  const std::string defaultPort = https ? ":443" : ":80";
  auto withoutDefaultPort = [&defaultPort](std::string text) {
    text = Lower(text);
    if (text.size() > defaultPort.size() &&
        text.compare(text.size() - defaultPort.size(), defaultPort.size(), defaultPort) == 0)
      text.resize(text.size() - defaultPort.size());
    return text;
  };
  return withoutDefaultPort(origin) != withoutDefaultPort(std::string(https ? "https://" : "http://") + host);
}

}  // namespace quor::host
