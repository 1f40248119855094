#include "resolver.h"

#include <string_view>

#include "files.h"

namespace quor {
namespace platform {

const char kResolvFile[] = "/etc/resolv.conf";
const char kDhcpServersFile[] = "/var/lib/quor/dhcp/resolv.dhcp";
const char kDnsLockFile[] = "/var/lock/quor/dns.lock";

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// True when `line` is a nameserver line; `server` then holds its address.
bool NameServerLine(std::string_view line, std::string& server) {
  size_t i = 0;
  while (i < line.size() && IsBlank(line[i])) ++i;
  std::string_view rest = line.substr(i);
  static constexpr std::string_view kWord = "nameserver";
  if (rest.substr(0, kWord.size()) != kWord) return false;
  rest.remove_prefix(kWord.size());
  if (!rest.empty() && !IsBlank(rest[0])) return false;
  size_t s = 0;
  while (s < rest.size() && IsBlank(rest[s])) ++s;
  size_t e = s;
  while (e < rest.size() && !IsBlank(rest[e]) && rest[e] != '#' && rest[e] != ';') ++e;
  server.assign(rest.substr(s, e - s));
  return true;
}

}  // namespace

std::vector<std::string> ParseNameServers(const std::string& content) {
  std::vector<std::string> servers;
  ForEachLine(content, [&](std::string_view line, std::string_view) {
    std::string server;
    if (NameServerLine(line, server) && !server.empty()) servers.push_back(server);
  });
  return servers;
}

std::string ReplaceNameServers(const std::string& content, const std::vector<std::string>& servers) {
  std::string block;
  for (const std::string& s : servers) block += "nameserver " + s + "\n";
  return ReplaceLines(
      content,
      [](std::string_view line) {
        std::string server;
        return NameServerLine(line, server);
      },
      block);
}

}  // namespace platform
}  // namespace quor
