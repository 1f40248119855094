#include "resolver.h"

#include <syslog.h>

#include <string_view>

#include "files.h"
#include "log.h"
#include "quor_net.h"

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

std::vector<std::string> ParseNameServers(const std::string& content, const std::string& source) {
  std::vector<std::string> servers;
  ForEachLine(content, [&](std::string_view line, std::string_view) {
    std::string server;
    if (!NameServerLine(line, server)) return;
    if (QUORNetGetAddrType(server.c_str()) != 0) {
      servers.push_back(server);
      return;
    }
    // What the C library's resolver would not use either (a name, an
    // option-like word, junk) is never handed out as a name server.
    for (char& c : server) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
    QUOR_LOG(LOG_WARNING, "%s: nameserver \"%s\" is no numeric IPv4 or IPv6 address: skipped",
             source.c_str(), server.c_str());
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

std::string ResolverManager(const std::string& target) {
  static const struct {
    const char* folder;
    const char* manager;
  } kManagers[] = {
      {"/resolvconf/", "resolvconf"},
      {"/systemd/resolve/", "systemd-resolved"},
      {"/NetworkManager/", "NetworkManager"},
  };
  // A relative target ("../run/resolvconf/resolv.conf") names its folder
  // just as well once it starts with a slash.
  const std::string path = "/" + target;
  for (const auto& m : kManagers) {
    if (path.find(m.folder) != std::string::npos) return m.manager;
  }
  return "the program that keeps " + target;
}

}  // namespace platform
}  // namespace quor
