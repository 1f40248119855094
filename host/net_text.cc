#include "net_text.h"

#include <arpa/inet.h>
#include <sys/un.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace quor::host {

bool ParseDecimal(std::string_view text, uint64_t max, uint64_t* out) {
  if (text.empty()) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (digit > max || value > (max - digit) / 10) return false;
    value = value * 10 + digit;
  }
  *out = value;
  return true;
}

std::string AsciiLower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::string LogSafe(const std::string& text) {
  constexpr size_t kMax = 64;
  std::string out;
  for (char c : text.substr(0, kMax)) out += (c >= 0x21 && c <= 0x7e) ? c : '?';
  if (text.size() > kMax) out += "...";
  return out;
}

bool AsIpv6(const sockaddr* addr, socklen_t length, in6_addr* out) {
  if (!addr || length < sizeof(sa_family_t)) return false;
  if (addr->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    in6_addr mapped{};
    mapped.s6_addr[10] = mapped.s6_addr[11] = 0xff;
    std::memcpy(&mapped.s6_addr[12], &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, 4);
    *out = mapped;
    return true;
  }
  if (addr->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    *out = reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr;
    return true;
  }
  return false;
}

bool IsLoopback(const in6_addr& addr) {
  return IN6_IS_ADDR_LOOPBACK(&addr) || (IN6_IS_ADDR_V4MAPPED(&addr) && addr.s6_addr[12] == 127);
}

bool IsLocalAddress(const sockaddr* addr, socklen_t length) {
  if (addr && length >= sizeof(sa_family_t) && addr->sa_family == AF_UNIX) return true;
  in6_addr ip;
  return AsIpv6(addr, length, &ip) && IsLoopback(ip);
}

std::string AddressText(const sockaddr* addr, socklen_t length) {
  char text[INET6_ADDRSTRLEN] = "";
  if (addr && addr->sa_family == AF_INET && length >= sizeof(sockaddr_in))
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, text, sizeof text);
  else if (addr && addr->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6))
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr, text, sizeof text);
  else
    return "unix";
  return text;
}

std::string EndpointText(const sockaddr* addr, socklen_t length) {
  if (addr && addr->sa_family == AF_INET && length >= sizeof(sockaddr_in))
    return AddressText(addr, length) + ":" +
           std::to_string(ntohs(reinterpret_cast<const sockaddr_in*>(addr)->sin_port));
  if (addr && addr->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6))
    return "[" + AddressText(addr, length) + "]:" +
           std::to_string(ntohs(reinterpret_cast<const sockaddr_in6*>(addr)->sin6_port));
  if (addr && length >= sizeof(sa_family_t) && addr->sa_family == AF_UNIX) {
    // An unnamed socket's address is its family alone.
    const auto* un = reinterpret_cast<const sockaddr_un*>(addr);
    const size_t offset = offsetof(sockaddr_un, sun_path);
    const size_t room = length > offset ? std::min<size_t>(length - offset, sizeof un->sun_path) : 0;
    return "unix:" + std::string(un->sun_path, strnlen(un->sun_path, room));
  }
  return addr ? "family " + std::to_string(addr->sa_family) : "unknown";
}

}  // namespace quor::host
