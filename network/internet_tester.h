// The request-scoped internet connectivity test of "QUOR.Core.Network".
#ifndef QUOR_NETWORK_INTERNET_TESTER_H
#define QUOR_NETWORK_INTERNET_TESTER_H

#include <string>

#include "export.h"
#include "webapi.h"

/// Pings the appliance's name server, then public hosts in a fixed order.
/// Lives on a handler's stack for one request and answers its errors on the
/// borrowed response.
class NET_API InternetTester {
 public:
  InternetTester(QUOR::APIRequest* pRequest, QUOR::APIResponse* pResponse);
  ~InternetTester();
  InternetTester(const InternetTester&) = delete;
  InternetTester& operator=(const InternetTester&) = delete;

  /// 0 when `host` answered two echo requests within three seconds each,
  /// -1 when not (or when `host` reads as an option to ping).
  int Ping(const std::string& host);
  /// True when the internet was reached; otherwise 4300 (name server not
  /// known), 4304 (name server silent) or 4305 (no public host answered)
  /// has been answered.
  bool Test();

 private:
  QUOR::APIRequest* m_pRequest;
  QUOR::APIResponse* m_pResponse;
};

#endif  // QUOR_NETWORK_INTERNET_TESTER_H
