#include "routes.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "error.h"
#include "files.h"
#include "netlink_view.h"

namespace quor {
namespace platform {

namespace {

constexpr unsigned long kRtfUp = 0x0001;
constexpr unsigned long kRtfGateway = 0x0002;
constexpr unsigned long kRtfReject = 0x0200;

// A whole text of hexadecimal digits, as the route tables write numbers.
bool ParseHex(const std::string& text, unsigned long& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  out = std::strtoul(text.c_str(), &end, 16);
  return end != nullptr && *end == '\0';
}

void Consider(DefaultRoute& best, const DefaultRoute& candidate) {
  if (!best.found || candidate.metric < best.metric) best = candidate;
}

// The blanks that separate fields, as for reading words from a stream.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The first N whitespace-separated words of `line`; false when it has fewer.
template <size_t N>
bool Words(std::string_view line, std::string (&words)[N]) {
  size_t i = 0;
  for (std::string& word : words) {
    while (i < line.size() && IsSpace(line[i])) ++i;
    if (i == line.size()) return false;
    size_t start = i;
    while (i < line.size() && !IsSpace(line[i])) ++i;
    word.assign(line.substr(start, i - start));
  }
  return true;
}

}  // namespace

DefaultRoute ParseIPv4DefaultRoute(const std::string& content) {
  DefaultRoute best;
  size_t header = content.find('\n');
  if (header == std::string::npos) return best;
  std::string w[8];  // iface, dest, gw, flags, refcnt, use, metric, mask
  ForEachLine(std::string_view(content).substr(header + 1), [&](std::string_view line, std::string_view) {
    if (!Words(line, w)) return;
    unsigned long d, g, fl, m, mk;
    if (!ParseHex(w[1], d) || !ParseHex(w[2], g) || !ParseHex(w[3], fl) || !ParseHex(w[7], mk)) return;
    char* end = nullptr;
    m = std::strtoul(w[6].c_str(), &end, 10);
    if (d != 0 || mk != 0 || !(fl & kRtfUp) || (fl & kRtfReject)) return;
    DefaultRoute r;
    r.found = true;
    r.ifname = w[0];
    r.metric = m;
    if ((fl & kRtfGateway) && g != 0) {
      // The kernel prints the address's network-order word as a number.
      struct in_addr a;
      a.s_addr = static_cast<in_addr_t>(g);
      char text[INET_ADDRSTRLEN];
      if (inet_ntop(AF_INET, &a, text, sizeof text) == nullptr) return;
      r.gateway = text;
    }
    Consider(best, r);
  });
  return best;
}

DefaultRoute ParseIPv6DefaultRoute(const std::string& content) {
  DefaultRoute best;
  // dest, dplen, src, splen, hop, metric, refcnt, use, flags, dev
  std::string w[10];
  ForEachLine(content, [&](std::string_view line, std::string_view) {
    if (!Words(line, w)) return;
    const std::string& dest = w[0];
    const std::string& hop = w[4];
    unsigned long plen, m, fl;
    if (dest.size() != 32 || dest.find_first_not_of('0') != std::string::npos) return;
    if (!ParseHex(w[1], plen) || plen != 0) return;
    if (!ParseHex(w[5], m) || !ParseHex(w[8], fl) || hop.size() != 32) return;
    if (!(fl & kRtfUp) || (fl & kRtfReject)) return;
    struct in6_addr a;
    bool ok = true;
    for (int i = 0; i < 16; ++i) {
      unsigned long byte = 0;
      if (!ParseHex(hop.substr(2 * i, 2), byte)) ok = false;
      a.s6_addr[i] = static_cast<unsigned char>(byte);
    }
    if (!ok) return;
    DefaultRoute r;
    r.found = true;
    r.ifname = w[9];
    r.metric = m;
    if (!IN6_IS_ADDR_UNSPECIFIED(&a)) {
      char text[INET6_ADDRSTRLEN];
      if (inet_ntop(AF_INET6, &a, text, sizeof text) == nullptr) return;
      r.gateway = text;
    }
    Consider(best, r);
  });
  return best;
}

int ReadDefaultRoute(int family, DefaultRoute& route) {
  const char* name = family == AF_INET ? "route" : family == AF_INET6 ? "ipv6_route" : nullptr;
  if (name == nullptr) return QUOR_FAIL(QLIBC_ERR_INVALID_ARG);
  if (ViewDefaultRoute(family, route)) return 0;
  // Without the view: opening a file under /proc/net (the process's first thread) serialises
  // every thread of the process on one kernel lock; each thread's own
  // folder does not, and shows the same tables unless the thread alone
  // moved to another namespace. Kernels without it: /proc/net.
  std::string content;
  int rc = ReadWholeFile(std::string("/proc/thread-self/net/") + name, content);
  if (rc == -ENOENT) rc = ReadWholeFile(std::string("/proc/net/") + name, content);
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
