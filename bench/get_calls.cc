#include "get_calls.h"

#include <cstring>
#include <string>

#include <json/value.h>

#include "network_handler.h"
#include "qlibc.h"
#include "quor_domain.h"
#include "quor_net.h"
#include "quorwireless.h"

namespace bench {

using quor::network::Interface;
using quor::network::NetworkHandler;

namespace {

// The module's load reads in one read scope; so do its calls here.
class ReadScope {
 public:
  ReadScope() { QLIBCReadScopeBegin(); }
  ~ReadScope() { QLIBCReadScopeEnd(); }
  ReadScope(const ReadScope&) = delete;
  ReadScope& operator=(const ReadScope&) = delete;
};

}  // namespace

size_t DirectGetCalls() {
  const ReadScope scope;
  size_t total = 0;
  char szHostname[QUOR_HOSTNAME_BUF_SIZE] = {};
  if (QUORLnxGetHostname(szHostname) >= 0) total += strnlen(szHostname, sizeof(szHostname));

  PQLIBC_SZLIST pList = QLIBCSzListAlloc(512);
  if (pList != nullptr && QUORNetDNSListGet(&pList) >= 0) {
    for (int i = 0; i < pList->nItem && i < 2; ++i) {
      const char* item = QLIBCSzListGet(pList, i);
      if (item != nullptr) total += std::string(item).size();
    }
  }
  QLIBCSzListFree(pList);

  std::string gateway;
  std::string configured;
  if (NetworkHandler::GetGateway(gateway) >= 0) total += gateway.size();
  if (NetworkHandler::GetGatewayFromConfig(configured) >= 0) total += configured.size();

  // An appliance that supports domains is asked whether it is joined.
  if (QLIBCFileCheckKeyValue("/etc.defaults/quorinfo.conf", "supportdomain", "yes", 0) != 0) {
    char szDomain[128] = {};
    int joined = 0;
    int online = 0;
    if (WINIQuery1(szDomain, sizeof(szDomain), &joined, &online) >= 0) total += joined + online;
  }
  total += QLIBCFileCheckKeyValue("/etc/quorinfo.conf", "dns_mode", "static", 0) != 0;
  total += QLIBCFileCheckKeyValue("/etc/quorinfo.conf", "arp_ignore", "yes", 0) != 0;
  total += QLIBCFileCheckKeyValue("/etc/quorinfo.conf", "multi_gateway", "yes", 0) != 0;
  total += quorwireless::utils::GetDefaultRoute<10>().size();

  std::string name;
  if (NetworkHandler::GetGatewayInterface(name) < 0 || name.empty()) return total;
  char szPPPoE[32] = {};
  if (QUORPPPoeIntfGet(szPPPoE, sizeof(szPPPoE)) == 0 &&
      name == std::string(szPPPoE, strnlen(szPPPoE, sizeof(szPPPoE)))) {
    name = "pppoe";
  }
  Interface* pInterface = Interface::CreateInterface(name);
  if (pInterface != nullptr && pInterface->Load() >= 0) {
    total += pInterface->GetInfo().size();
  }
  Interface::DeleteInterface(pInterface);
  return total;
}

}  // namespace bench
