/*
 * Checks the text helpers for numbers, log output and socket addresses. The first two tests are
 * plain tables of input and expected text. The address test builds a socket address from each IP,
 * runs it through the classifying, printing and IPv6-converting functions, and repeats two of them
 * with a length one byte short. Unix addresses come last because they have no IP form and their
 * printed path depends on the length passed in.
 */
#include "net_text.h"

#include <arpa/inet.h>
#include <sys/un.h>

#include <cstring>

#include <gtest/gtest.h>

namespace quor::host {
namespace {

TEST(NetTextTest, DecimalIsDigitsOnlyWithinItsBound) {
  const struct {
    const char* text;
    uint64_t max;
    bool parses;
    uint64_t value;
  } cases[] = {
      {"0", 0, true, 0},
      {"65535", 65535, true, 65535},
      {"00080", 65535, true, 80},
      {"65536", 65535, false, 0},
      {"18446744073709551615", UINT64_MAX, true, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, false, 0},
      {"99999999999999999999999", UINT64_MAX, false, 0},
      {"2147483648", 2147483647, false, 0},
      {"", 10, false, 0},
      {"+1", 10, false, 0},
      {"-1", 10, false, 0},
      {" 1", 10, false, 0},
      {"1 ", 10, false, 0},
      {"0x1", 10, false, 0},
      {"1e1", 100, false, 0},
      {"9", 5, false, 0},
  };
  for (const auto& c : cases) {
    // A marker value: a failed parse must leave it in place, as the second check in the loop
    // verifies.
    uint64_t out = 12345;
    // The bound is inclusive and leading zeros are allowed, so "00080" gives 80. Overflow must be
    // noticed and not wrapped: 18446744073709551616 is one above UINT64_MAX and would otherwise
    // come out as 0.
    EXPECT_EQ(c.parses, ParseDecimal(c.text, c.max, &out)) << c.text;
    EXPECT_EQ(c.parses ? c.value : 12345u, out) << c.text;
  }
}

TEST(NetTextTest, LowerAndLogSafeText) {
  // Only ASCII letters change; the two bytes of the non-ASCII letter at the end pass through as
  // they are.
  EXPECT_EQ("quor-box.lan:80 \xc3\x96", AsciiLower("QUOR-Box.LAN:80 \xc3\x96"));
  const struct {
    std::string text, shown;
  } cases[] = {
      {"QUOR.Core.Network", "QUOR.Core.Network"},
      {"/app.js?v=1%20&x='\"", "/app.js?v=1%20&x='\""},
      {"", ""},
      {"a b\tc\nd\r\x1b\x7f" "\xc3\xb6", "a?b?c?d?????"},
      {std::string(64, 'x'), std::string(64, 'x')},
      {std::string(65, 'x'), std::string(64, 'x') + "..."},
      {std::string(63, 'x') + "\n\n", std::string(63, 'x') + "?..."},
  };
  // Spaces, control characters and bytes above ASCII each become one question mark, so a two-byte
  // UTF-8 letter gives two. Text is cut after 64 bytes and marked with dots: 63 x and two line
  // ends are 65 bytes, shown as 63 x, one question mark and the dots.
  for (const auto& c : cases) EXPECT_EQ(c.shown, LogSafe(c.text)) << c.text;
}

// Builds a socket address by trying the text as IPv4 and then as IPv6, both views laid over the
// same storage. Text that is neither leaves the family at zero.
sockaddr_storage Ip(const char* text, uint16_t port) {
  sockaddr_storage addr{};
  auto& in = reinterpret_cast<sockaddr_in&>(addr);
  auto& in6 = reinterpret_cast<sockaddr_in6&>(addr);
  if (inet_pton(AF_INET, text, &in.sin_addr) == 1) {
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
  } else if (inet_pton(AF_INET6, text, &in6.sin6_addr) == 1) {
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
  }
  return addr;
}

TEST(NetTextTest, AddressesAsTextAndAsLoopback) {
  const struct {
    const char* ip;
    bool loopback;
    std::string address, endpoint;
  } cases[] = {
      {"127.0.0.1", true, "127.0.0.1", "127.0.0.1:8080"},
      {"127.255.0.9", true, "127.255.0.9", "127.255.0.9:8080"},
      {"128.0.0.1", false, "128.0.0.1", "128.0.0.1:8080"},
      {"0.0.0.0", false, "0.0.0.0", "0.0.0.0:8080"},
      {"::1", true, "::1", "[::1]:8080"},
      {"::ffff:127.0.0.1", true, "::ffff:127.0.0.1", "[::ffff:127.0.0.1]:8080"},
      {"::ffff:192.0.2.1", false, "::ffff:192.0.2.1", "[::ffff:192.0.2.1]:8080"},
      {"::127.0.0.1", false, "::127.0.0.1", "[::127.0.0.1]:8080"},
      {"::", false, "::", "[::]:8080"},
      {"2001:db8::7", false, "2001:db8::7", "[2001:db8::7]:8080"},
  };
  for (const auto& c : cases) {
    const sockaddr_storage addr = Ip(c.ip, 8080);
    const auto* sa = reinterpret_cast<const sockaddr*>(&addr);
    // The exact size for the family, not the size of the storage, so that length - 1 further down
    // really is too short.
    const socklen_t length = addr.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    EXPECT_EQ(c.loopback, IsLocalAddress(sa, length)) << c.ip;
    EXPECT_EQ(c.address, AddressText(sa, length));
    EXPECT_EQ(c.endpoint, EndpointText(sa, length));
    // Both families compare alike: an IPv4 address and its mapped form are one.
    in6_addr ip{};
    ASSERT_TRUE(AsIpv6(sa, length, &ip)) << c.ip;
    char text[INET6_ADDRSTRLEN];
    ASSERT_NE(nullptr, inet_ntop(AF_INET6, &ip, text, sizeof text));
    EXPECT_EQ(addr.ss_family == AF_INET ? "::ffff:" + c.address : c.address, text);
    EXPECT_EQ(c.loopback, IsLoopback(ip)) << c.ip;
    // Too short for its family: not read.
    in6_addr untouched{};
    EXPECT_FALSE(AsIpv6(sa, length - 1, &untouched)) << c.ip;
    EXPECT_FALSE(IsLocalAddress(sa, length - 1)) << c.ip;
  }

  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  std::strcpy(un.sun_path, "/run/api.sock");
  const auto* sa = reinterpret_cast<const sockaddr*>(&un);
  EXPECT_TRUE(IsLocalAddress(sa, sizeof un));
  EXPECT_EQ("unix", AddressText(sa, sizeof un));
  EXPECT_EQ("unix:/run/api.sock", EndpointText(sa, sizeof un));
  // The path is still in the buffer, but the length covers only the family, so the function has to
  // go by the length and print no path.
  EXPECT_EQ("unix:", EndpointText(sa, sizeof(sa_family_t)));  // unnamed
  EXPECT_EQ("unix", AddressText(nullptr, 0));
  in6_addr none{};
  EXPECT_FALSE(AsIpv6(sa, sizeof un, &none));
}

}  // namespace
}  // namespace quor::host
