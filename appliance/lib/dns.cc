// Name servers: the servers in force live in the resolver file, the DHCP
// data in its own file, the mode in dns_mode of /etc/quorinfo.conf. All
// writers (this file and the DHCP renewal program) hold the DNS lock.
// Under systemd-resolved the servers in force are resolved's, and those set
// by hand go into systemd-networkd's configuration (networkd.h).
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "error.h"
#include "file_cache.h"
#include "files.h"
#include "journal.h"
#include "ignore_result.h"
#include "keyvalue.h"
#include "log.h"
#include "networkd.h"
#include "quor_net.h"
#include "resolver.h"
#include "root.h"

using quor::platform::RootPath;

namespace {

// The target of the resolver file when it is a symbolic link, else "".
std::string ResolverLink() {
  const std::string path = RootPath(quor::platform::kResolvFile);
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::string();
  std::string target(PATH_MAX, '\0');
  const ssize_t n = readlink(path.c_str(), &target[0], target.size());
  target.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return target;
}

bool IsResolved(const std::string& link) {
  return !link.empty() && quor::platform::ResolverManager(link) == "systemd-resolved";
}

// The servers in force; a missing resolver file means none. Under
// systemd-resolved the file names its local stub, which answers for the
// servers resolved uses: those are read from resolved's own list, so that
// "get" and the internet test see the real servers, never the stub.
// resolved lists each link's servers: the same server set on two links
// (every drop-in holds the servers set by hand) is one server, listed once.
int ReadServers(std::vector<std::string>& servers) {
  const bool resolved = IsResolved(ResolverLink());
  const std::string path = RootPath(resolved ? quor::platform::kResolvedServersFile
                                             : quor::platform::kResolvFile);
  std::shared_ptr<const std::string> content;
  int rc = quor::platform::ReadFileCached(path, content);
  if (rc == -ENOENT) {
    servers.clear();
    return 0;
  }
  if (rc < 0) return QUOR_FAIL_ERRNO(-rc, QLIBC_ERR_IO);
  servers = quor::platform::ParseNameServers(*content, path);
  if (resolved) {
    std::vector<std::string> once;
    for (const std::string& s : servers)
      if (std::find(once.begin(), once.end(), s) == once.end()) once.push_back(s);
    servers.swap(once);
  }
  return 0;
}

// Writes the servers into the resolver file, keeping its other lines.
// The caller holds the DNS lock.
int WriteServers(const std::vector<std::string>& servers) {
  quor::platform::FileRewrite rewrite;
  std::string content;
  int rc = rewrite.Begin(RootPath(quor::platform::kResolvFile), true);
  if (rc == 0) rc = rewrite.Read(content);
  if (rc == 0) rc = rewrite.Commit(quor::platform::ReplaceNameServers(content, servers));
  return rc < 0 ? QUOR_FAIL_ERRNO(-rc, QLIBC_ERR_IO) : 0;
}

// Who puts the servers in force. The resolver file is the layer's to write
// unless it is a symbolic link: then another program manages it, and
// replacing the link with a file of our own would take the file from it
// without a word. systemd-resolved is driven through systemd-networkd when
// networkd configures the links (`networks`); any other manager is refused,
// naming it, so that the operator changes the servers there.
enum class Writer { kFile, kNetworkd };

int ResolverWriter(Writer& writer, std::vector<std::string>& networks) {
  const std::string target = ResolverLink();
  if (target.empty()) {
    writer = Writer::kFile;
    return 0;
  }
  if (IsResolved(target)) {
    if (quor::platform::NetworkdManagedNetworks(&networks) < 0) return -1;
    if (!networks.empty()) {
      writer = Writer::kNetworkd;
      return 0;
    }
  }
  QUOR_LOG(LOG_ERR, "%s is managed by %s (a link to %s): name servers not changed; set them there",
           RootPath(quor::platform::kResolvFile).c_str(), quor::platform::ResolverManager(target).c_str(),
           target.c_str());
  return QUOR_FAIL(QLIBC_ERR_FAILED);
}

int ListGet(PQLIBC_SZLIST* ppList) {
  if (ppList == nullptr || *ppList == nullptr) return QUOR_FAIL(QLIBC_ERR_INVALID_ARG);
  std::vector<std::string> servers;
  if (ReadServers(servers) < 0) return -1;
  PQLIBC_SZLIST list = *ppList;
  for (int32_t i = 0; i < list->nItem; ++i) std::free(list->ppszItem[i]);
  list->nItem = 0;
  list->nUsed = 0;
  for (const std::string& s : servers) {
    if (QLIBCSzListPush(ppList, s.c_str()) < 0) return -1;
  }
  return 0;
}

int ListSet(PQLIBC_SZLIST pList) {
  if (pList == nullptr) return QUOR_FAIL(QLIBC_ERR_INVALID_ARG);
  std::vector<std::string> servers;
  for (int32_t i = 0; i < pList->nItem; ++i) {
    const char* s = pList->ppszItem[i];
    if (s == nullptr || QUORNetGetAddrType(s) == 0) return QUOR_FAIL(QLIBC_ERR_BAD_VALUE);
    servers.emplace_back(s);
  }
  quor::platform::FileLock lock;
  int rc = lock.Lock(RootPath(quor::platform::kDnsLockFile), true, true);
  if (rc < 0) return QUOR_FAIL_ERRNO(-rc, QLIBC_ERR_IO);
  Writer writer;
  std::vector<std::string> networks;
  if (ResolverWriter(writer, networks) < 0) return -1;
  if (writer == Writer::kNetworkd) return quor::platform::NetworkdSetServers(networks, servers);
  return WriteServers(servers);
}

// Puts the mode's servers in force: "static" keeps those in force (under
// networkd they are pinned in its configuration, unless set by hand
// already, so that no lease replaces them); "auto" takes the lease's.
int ApplyMode(bool toAuto, Writer writer, const std::vector<std::string>& networks) {
  if (writer == Writer::kNetworkd) {
    if (toAuto) return quor::platform::NetworkdFollowLeases();
    if (quor::platform::NetworkdHasDropIns()) return 0;
    std::vector<std::string> servers;
    if (ReadServers(servers) < 0) return -1;
    return quor::platform::NetworkdSetServers(networks, servers);
  }
  if (!toAuto) return 0;  // static: the servers in force stay as they are
  std::string dhcp;
  const int rc = quor::platform::ReadWholeFile(RootPath(quor::platform::kDhcpServersFile), dhcp);
  if (rc == -ENOENT) return 0;  // no lease yet: the next renewal brings the servers
  if (rc < 0) return QUOR_FAIL_ERRNO(-rc, QLIBC_ERR_IO);
  return WriteServers(quor::platform::ParseNameServers(dhcp, RootPath(quor::platform::kDhcpServersFile)));
}

int ModeSet(const char* mode) {
  if (mode == nullptr) return QUOR_FAIL(QLIBC_ERR_INVALID_ARG);
  const bool toAuto = std::strcmp(mode, "auto") == 0;
  if (!toAuto && std::strcmp(mode, "static") != 0) return QUOR_FAIL(QLIBC_ERR_INVALID_ARG);
  quor::platform::FileLock lock;
  int rc = lock.Lock(RootPath(quor::platform::kDnsLockFile), true, true);
  if (rc < 0) return QUOR_FAIL_ERRNO(-rc, QLIBC_ERR_IO);
  // Also for "static": a mode that says "by hand" while the manager's
  // servers stay in force would be untrue.
  Writer writer;
  std::vector<std::string> networks;
  if (ResolverWriter(writer, networks) < 0) return -1;
  const std::string conf = RootPath(quor::platform::kQuorInfoFile);
  std::string oldMode;
  int had = quor::platform::ReadKey(conf, "dns_mode", oldMode);
  if (had < 0 && QLIBCErrGet() != QLIBC_ERR_NOT_FOUND) return -1;
  if (quor::platform::WriteKey(conf, "dns_mode", mode) < 0) return -1;
  if (ApplyMode(toAuto, writer, networks) == 0) return 0;
  // The mode's servers could not be put in force: put the old mode back so
  // that the mode and the servers agree.
  const quor::platform::KeepFailure keep;
  if (had > 0) quor::IgnoreResult(quor::platform::WriteKey(conf, "dns_mode", oldMode));
  return -1;
}

int Get(char* buf, int size) {
  if (buf == nullptr || size <= 0) return QUOR_FAIL(QLIBC_ERR_INVALID_ARG);
  std::vector<std::string> servers;
  if (ReadServers(servers) < 0) return -1;
  std::string first = servers.empty() ? std::string() : servers[0];
  if (first.size() + 1 > static_cast<size_t>(size)) return QUOR_FAIL(QLIBC_ERR_BAD_VALUE);
  std::memcpy(buf, first.c_str(), first.size() + 1);
  return 0;
}

Json::Value ListJson(PQLIBC_SZLIST list) {
  Json::Value items(Json::arrayValue);
  if (list == nullptr) return Json::Value();
  for (int32_t i = 0; i < list->nItem; ++i) items.append(list->ppszItem[i]);
  return items;
}

}  // namespace

extern "C" {

int QUORNetDNSListGet(PQLIBC_SZLIST* ppList) {
  int rc = ListGet(ppList);
  quor::platform::JournalLine line("QUORNetDNSListGet");
  if (line.On() && rc >= 0) line.Read("servers", ListJson(*ppList));
  line.WriteRead(rc);
  return rc;
}

int QUORNetDNSListSet(PQLIBC_SZLIST pList) {
  int rc = ListSet(pList);
  quor::platform::JournalLine line("QUORNetDNSListSet");
  if (line.On()) line.Arg(ListJson(pList));
  line.Write(rc);
  return rc;
}

int QUORNetDNSModeSet(const char* szMode) {
  int rc = ModeSet(szMode);
  quor::platform::JournalLine("QUORNetDNSModeSet").Arg(szMode).Write(rc);
  return rc;
}

int QUORNetDNSGet(char* szBuf, int size) {
  int rc = Get(szBuf, size);
  quor::platform::JournalLine line("QUORNetDNSGet");
  line.Arg(size);
  if (rc >= 0) line.Read("server", szBuf);
  line.WriteRead(rc);
  return rc;
}

}  // extern "C"
