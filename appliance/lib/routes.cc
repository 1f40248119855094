#include "routes.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "error.h"
#include "files.h"

namespace quor {
namespace platform {

namespace {

constexpr unsigned long kRtfUp = 0x0001;
constexpr unsigned long kRtfGateway = 0x0002;
constexpr unsigned long kRtfReject = 0x0200;

bool Hex(const std::string& text, unsigned long& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  out = std::strtoul(text.c_str(), &end, 16);
  return end != nullptr && *end == '\0';
}

void Consider(DefaultRoute& best, const DefaultRoute& candidate) {
  if (!best.found || candidate.metric < best.metric) best = candidate;
}

}  // namespace

DefaultRoute ParseIPv4DefaultRoute(const std::string& content) {
  DefaultRoute best;
  std::istringstream in(content);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string iface, dest, gw, flags, refcnt, use, metric, mask;
    if (!(f >> iface >> dest >> gw >> flags >> refcnt >> use >> metric >> mask)) continue;
    unsigned long d, g, fl, m, mk;
    if (!Hex(dest, d) || !Hex(gw, g) || !Hex(flags, fl) || !Hex(mask, mk)) continue;
    char* end = nullptr;
    m = std::strtoul(metric.c_str(), &end, 10);
    if (d != 0 || mk != 0 || !(fl & kRtfUp) || (fl & kRtfReject)) continue;
    DefaultRoute r;
    r.found = true;
    r.ifname = iface;
    r.metric = m;
    if ((fl & kRtfGateway) && g != 0) {
      // The kernel prints the address's network-order word as a number.
      struct in_addr a;
      a.s_addr = static_cast<in_addr_t>(g);
      char text[INET_ADDRSTRLEN];
      if (inet_ntop(AF_INET, &a, text, sizeof text) == nullptr) continue;
      r.gateway = text;
    }
    Consider(best, r);
  }
  return best;
}

DefaultRoute ParseIPv6DefaultRoute(const std::string& content) {
  DefaultRoute best;
  std::istringstream in(content);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string dest, dplen, src, splen, hop, metric, refcnt, use, flags, dev;
    if (!(f >> dest >> dplen >> src >> splen >> hop >> metric >> refcnt >> use >> flags >> dev)) continue;
    unsigned long plen, m, fl;
    if (dest != std::string(32, '0') || !Hex(dplen, plen) || plen != 0) continue;
    if (!Hex(metric, m) || !Hex(flags, fl) || hop.size() != 32) continue;
    if (!(fl & kRtfUp) || (fl & kRtfReject)) continue;
    struct in6_addr a;
    bool ok = true;
    for (int i = 0; i < 16; ++i) {
      unsigned long byte = 0;
      if (!Hex(hop.substr(2 * i, 2), byte)) ok = false;
      a.s6_addr[i] = static_cast<unsigned char>(byte);
    }
    if (!ok) continue;
    DefaultRoute r;
    r.found = true;
    r.ifname = dev;
    r.metric = m;
    if (!IN6_IS_ADDR_UNSPECIFIED(&a)) {
      char text[INET6_ADDRSTRLEN];
      if (inet_ntop(AF_INET6, &a, text, sizeof text) == nullptr) continue;
      r.gateway = text;
    }
    Consider(best, r);
  }
  return best;
}

int ReadDefaultRoute(int family, DefaultRoute& route) {
  const char* path = family == AF_INET ? "/proc/net/route"
                     : family == AF_INET6 ? "/proc/net/ipv6_route"
                                          : nullptr;
  if (path == nullptr) return QUOR_FAIL(QLIBC_ERR_INVALID_ARG);
  std::string content;
  int rc = ReadWholeFile(path, content);
  if (rc == -ENOENT && family == AF_INET6) {
    route = DefaultRoute();  // IPv6 disabled in this kernel: no IPv6 route
    return 0;
  }
  if (rc < 0) return QUOR_FAIL_ERRNO(-rc, QLIBC_ERR_SYSTEM);
  route = family == AF_INET ? ParseIPv4DefaultRoute(content) : ParseIPv6DefaultRoute(content);
  return 0;
}

}  // namespace platform
}  // namespace quor
