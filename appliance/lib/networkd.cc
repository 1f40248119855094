#include "networkd.h"

#include <glob.h>
#include <net/if.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <sstream>

#include "error.h"
#include "exec.h"
#include "file_cache.h"
#include "files.h"
#include "keyvalue.h"
#include "root.h"

namespace quor {
namespace platform {

const char kNetworkdLinksDir[] = "/run/systemd/netif/links";
const char kResolvedServersFile[] = "/run/systemd/resolve/resolv.conf";
const char kNetworkdDropInName[] = "90-quor-dns.conf";

namespace {

constexpr char kNetworkConfigDir[] = "/etc/systemd/network";

std::string Trim(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return std::string();
  const size_t e = s.find_last_not_of(" \t\r");
  return std::string(s.substr(b, e - b + 1));
}

// The networkd link state of the link with index `index`: NETWORK_FILE and
// the drop-ins. 1 when it names a network file, 0 when not (or no state).
int LinkStateFiles(const std::string& index, std::vector<std::string>* files) {
  const std::string path = RootPath(kNetworkdLinksDir) + "/" + index;
  std::shared_ptr<const std::string> text;
  const int rc = ReadFileCached(path, text);
  if (rc == -ENOENT) return 0;
  if (rc < 0) return QUOR_FAIL_ERRNO(-rc, QLIBC_ERR_IO);
  std::string network, dropins;
  if (!FindKeyIn(text, "NETWORK_FILE", network) || network.empty()) return 0;
  files->push_back(network);
  FindKeyIn(text, "NETWORK_FILE_DROPINS", dropins);
  std::istringstream words(dropins);
  for (std::string w; words >> w;) files->push_back(w);
  return 1;
}

// The last value of `key` in section `section` of a systemd unit-style file.
bool LastValue(const std::string& text, std::string_view section, std::string_view key, std::string& value) {
  bool in = false, found = false;
  ForEachLine(text, [&](std::string_view line, std::string_view) {
    const std::string l = Trim(line);
    if (l.empty() || l[0] == '#' || l[0] == ';') return;
    if (l[0] == '[') {
      in = l == "[" + std::string(section) + "]";
      return;
    }
    const size_t eq = l.find('=');
    if (!in || eq == std::string::npos || Trim(std::string_view(l).substr(0, eq)) != key) return;
    value = Trim(std::string_view(l).substr(eq + 1));
    found = true;
  });
  return found;
}

int Reload() {
  if (Spawn("networkctl", {"reload"}) < 0) return -1;
  return 0;
}

// Removes a drop-in of the layer with its writers' lock, and the folder
// when nothing else is left in it. 0, or negative with the error state set.
int RemoveDropIn(const std::string& path) {
  if (unlink(path.c_str()) < 0 && errno != ENOENT) return QUOR_FAIL_ERRNO(errno, QLIBC_ERR_IO);
  unlink(LockPathFor(path).c_str());
  rmdir(DirName(path).c_str());  // fails, as it should, while the folder holds more
  return 0;
}

std::vector<std::string> DropInsPresent() {
  std::vector<std::string> paths;
  const std::string pattern = RootPath(kNetworkConfigDir) + "/*.network.d/" + kNetworkdDropInName;
  glob_t g{};
  if (glob(pattern.c_str(), 0, nullptr, &g) == 0) paths.assign(g.gl_pathv, g.gl_pathv + g.gl_pathc);
  globfree(&g);
  return paths;
}

}  // namespace

int NetworkdLinkFiles(const std::string& ifname, std::vector<std::string>* files) {
  const unsigned index = if_nametoindex(ifname.c_str());
  if (index == 0) return 0;
  std::vector<std::string> found;
  const int rc = LinkStateFiles(std::to_string(index), &found);
  if (rc > 0) *files = std::move(found);
  return rc;
}

int NetworkdManagedNetworks(std::vector<std::string>* networks) {
  std::vector<std::string> names;
  const int rc = ReadFolder(RootPath(kNetworkdLinksDir), names);
  if (rc == -ENOENT) {
    networks->clear();
    return 0;
  }
  if (rc < 0) return QUOR_FAIL_ERRNO(-rc, QLIBC_ERR_IO);
  std::vector<long> indexes;
  for (const std::string& n : names) {
    char* end = nullptr;
    const long i = std::strtol(n.c_str(), &end, 10);
    if (!n.empty() && *end == '\0' && i > 0) indexes.push_back(i);
  }
  std::sort(indexes.begin(), indexes.end());
  std::vector<std::string> out;
  for (long i : indexes) {
    std::vector<std::string> files;
    const int found = LinkStateFiles(std::to_string(i), &files);
    if (found < 0) return -1;
    if (found > 0 && std::find(out.begin(), out.end(), files[0]) == out.end()) out.push_back(files[0]);
  }
  *networks = std::move(out);
  return 0;
}

int NetworkdDhcp(const std::string& ifname, bool* dhcp) {
  std::vector<std::string> files;
  const int rc = NetworkdLinkFiles(ifname, &files);
  if (rc <= 0) return rc;
  std::string value;
  for (const std::string& f : files) {
    std::string text;
    const int read = ReadWholeFile(RootPath(f), text);
    if (read == -ENOENT) continue;  // taken away since networkd read it
    if (read < 0) return QUOR_FAIL_ERRNO(-read, QLIBC_ERR_IO);
    LastValue(text, "Network", "DHCP", value);
  }
  static const char* const kIpv4[] = {"yes", "ipv4", "true", "on", "1", "both"};
  *dhcp = std::find(std::begin(kIpv4), std::end(kIpv4), value) != std::end(kIpv4);
  return 1;
}

std::string NetworkdDropIn(const std::string& network) {
  const size_t slash = network.rfind('/');
  const std::string name = slash == std::string::npos ? network : network.substr(slash + 1);
  return std::string(kNetworkConfigDir) + "/" + name + ".d/" + kNetworkdDropInName;
}

std::string NetworkdDropInText(const std::vector<std::string>& servers) {
  std::string text =
      "# Name servers set on the appliance by hand (quor-webapi): they replace those of the\n"
      "# .network file, and no DHCP lease or router advertisement brings others.\n"
      "[Network]\nDNS=\n";
  if (!servers.empty()) {
    text += "DNS=";
    for (size_t i = 0; i < servers.size(); ++i) text += (i ? " " : "") + servers[i];
    text += "\n";
  }
  text += "\n[DHCPv4]\nUseDNS=no\n\n[DHCPv6]\nUseDNS=no\n\n[IPv6AcceptRA]\nUseDNS=no\n";
  return text;
}

int NetworkdSetServers(const std::vector<std::string>& networks, const std::vector<std::string>& servers) {
  const std::string text = NetworkdDropInText(servers);
  for (const std::string& n : networks) {
    FileRewrite rewrite;
    int rc = rewrite.Begin(RootPath(NetworkdDropIn(n)), true);
    if (rc == 0) rc = rewrite.Commit(text);
    if (rc < 0) return QUOR_FAIL_ERRNO(-rc, QLIBC_ERR_IO);
  }
  return Reload();
}

int NetworkdFollowLeases() {
  for (const std::string& path : DropInsPresent()) {
    if (RemoveDropIn(path) < 0) return -1;
  }
  return Reload();
}

bool NetworkdHasDropIns() { return !DropInsPresent().empty(); }

}  // namespace platform
}  // namespace quor
