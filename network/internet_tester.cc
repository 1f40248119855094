#include "internet_tester.h"

#include <cstring>
#include <vector>

#include "net_error.h"
#include "qlibc.h"
#include "quor_net.h"

// NET_INTERNET_HOST1..3 come from the build setting QUOR_INTERNET_HOSTS.

using quor::network::NET_ERR_DNS_UNREACHABLE;
using quor::network::NET_ERR_FAILED;
using quor::network::NET_ERR_NO_INTERNET;

InternetTester::InternetTester(QUOR::APIRequest* pRequest, QUOR::APIResponse* pResponse)
    : m_pRequest(pRequest), m_pResponse(pResponse) {
  static_cast<void>(m_pRequest);  // kept for the lifetime contract; never read
}

InternetTester::~InternetTester() = default;

int InternetTester::Ping(const std::string& host) {
  // ping would take such a destination for an option.
  const bool runnable = host.empty() || host[0] != '-';
  if (!runnable || QLIBCExec("ping", host.c_str(), "-c2", "-W3", nullptr) < 0) {
    NET_LOG("Failed to do command 'ping %s -c 2 -W 3'", host.c_str());
    return -1;
  }
  return 0;
}

bool InternetTester::Test() {
  char szDns[1024];
  memset(szDns, 0, sizeof(szDns));
  if (QUORNetDNSGet(szDns, sizeof(szDns)) < 0) {
    if (m_pResponse != nullptr) m_pResponse->SetError(NET_ERR_FAILED, Json::Value());
    return false;
  }
  const std::string dns(szDns, strnlen(szDns, sizeof(szDns)));
  if (Ping(dns) == -1) {
    NET_LOG("Failed to ping DNS [%s]", dns.c_str());
    if (m_pResponse != nullptr) m_pResponse->SetError(NET_ERR_DNS_UNREACHABLE, Json::Value());
    return false;
  }
  const std::vector<std::string> hosts = {NET_INTERNET_HOST1, NET_INTERNET_HOST2,
                                          NET_INTERNET_HOST3};
  for (const std::string& host : hosts) {
    if (Ping(host) == 0) return true;
  }
  if (m_pResponse != nullptr) m_pResponse->SetError(NET_ERR_NO_INTERNET, Json::Value());
  return false;
}
