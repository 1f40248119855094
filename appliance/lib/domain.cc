// Windows-domain membership over the state file
// $QUOR_ROOT/var/lib/quor/domain.conf:
//   domain_type="workgroup"|"domain"  domain_name="..."  domain_online="yes"|"no"
// "domain" with domain_online="yes" means joined, controller reached at the
// last check. This platform has no domain client: a join to a workgroup is
// carried out; a join to a domain is refused (QLIBC_ERR_FAILED), since it
// cannot be made for real. Passwords are never stored or journaled.
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "error.h"
#include "files.h"
#include "journal.h"
#include "keyvalue.h"
#include "quor_domain.h"
#include "root.h"

namespace {

const char kDomainFile[] = "/var/lib/quor/domain.conf";

// A workgroup name: 1 to 15 letters, digits, '-', '_' or '.'.
bool IsWorkgroupName(const char* name) {
  size_t len = std::strlen(name);
  if (len == 0 || len > 15) return false;
  for (size_t i = 0; i < len; ++i) {
    char c = name[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

int Query(char* name, int size, int* joined, int* online) {
  if (name == nullptr || size <= 0 || joined == nullptr || online == nullptr) {
    return QUOR_FAIL(QLIBC_ERR_INVALID_ARG);
  }
  const std::string path = quor::platform::RootPath(kDomainFile);
  const std::shared_ptr<const std::string>* content = nullptr;
  if (quor::platform::ReadKeyFile(path, content) < 0) return -1;
  // One version of the file for all three keys.
  std::string type, domain, reached;
  quor::platform::FindKeyIn(*content, "domain_type", type);
  quor::platform::FindKeyIn(*content, "domain_name", domain);
  quor::platform::FindKeyIn(*content, "domain_online", reached);
  if (type != "workgroup" && type != "domain") return QUOR_FAIL(QLIBC_ERR_BAD_VALUE);
  if (domain.size() + 1 > static_cast<size_t>(size)) return QUOR_FAIL(QLIBC_ERR_BAD_VALUE);
  std::memcpy(name, domain.c_str(), domain.size() + 1);
  *joined = type == "domain";
  *online = type == "domain" && reached == "yes";
  return 0;
}

int Join(const QUOR_WIN_JOIN* join) {
  if (join == nullptr || join->szName == nullptr) return QUOR_FAIL(QLIBC_ERR_INVALID_ARG);
  if (join->type == QUOR_WIN_JOIN_DOMAIN) return QUOR_FAIL(QLIBC_ERR_FAILED);
  if (join->type != QUOR_WIN_JOIN_WORKGROUP) return QUOR_FAIL(QLIBC_ERR_INVALID_ARG);
  if (!IsWorkgroupName(join->szName)) return QUOR_FAIL(QLIBC_ERR_BAD_VALUE);
  const std::string path = quor::platform::RootPath(kDomainFile);
  quor::platform::FileRewrite rewrite;
  int rc = rewrite.Begin(path, true);
  if (rc < 0) return QUOR_FAIL_ERRNO(-rc, QLIBC_ERR_IO);
  const std::string content = std::string("# Windows-domain membership (written by QUORWinJoin1)\n") +
                              "domain_type=\"workgroup\"\n" + "domain_name=\"" + join->szName +
                              "\"\n" + "domain_online=\"no\"\n";
  rc = rewrite.Commit(content);
  return rc < 0 ? QUOR_FAIL_ERRNO(-rc, QLIBC_ERR_IO) : 0;
}

}  // namespace

extern "C" {

int WINIQuery1(char* szDomain, int size, int* pJoined, int* pOnline) {
  int rc = Query(szDomain, size, pJoined, pOnline);
  quor::platform::JournalLine line("WINIQuery1");
  line.Arg(size);
  if (rc == 0) line.Read("name", szDomain).Read("joined", *pJoined).Read("online", *pOnline);
  line.WriteRead(rc);
  return rc;
}

int QUORWinJoin1(const QUOR_WIN_JOIN* pJoin) {
  int rc = Join(pJoin);
  quor::platform::JournalLine line("QUORWinJoin1");
  if (line.On() && pJoin != nullptr) {
    Json::Value j(Json::objectValue);
    j["type"] = pJoin->type;
    j["name"] = quor::platform::JText(pJoin->szName);
    j["user"] = quor::platform::JText(pJoin->szUser);
    j["password"] = pJoin->szPassword != nullptr && *pJoin->szPassword ? "(hidden)" : "";
    line.Arg(j);
  }
  line.Write(rc);
  return rc;
}

}  // extern "C"
