// quor::network::NetworkHandler: gateways and their per-thread error. The
// service-restart guard is in service_guard.cc.
#include "network_handler.h"

#include <sys/socket.h>

#include "error.h"
#include "handler_error.h"
#include "journal.h"
#include "keyvalue.h"
#include "qlibc.h"
#include "quor_net.h"
#include "root.h"
#include "routes.h"

namespace {

// Only HandlerFail writes this pair and a success does not reset it, so the values describe the
// thread's latest failure and mean something only right after a call returned a negative result.
thread_local int tHandlerCode = 0;
thread_local Json::Value tHandlerData;

// The text is logged only for a non-negative rc, because after a failure it is just what the
// caller's string held before.
void JournalText(const char* call, int rc, const std::string& text) {
  quor::platform::JournalLine line(call);
  if (rc >= 0) line.Read("value", text);
  line.WriteRead(rc);
}

}  // namespace

namespace quor {
namespace platform {

// Copies the current qlibc error into the data, so the failing call must have set it and nothing
// may overwrite it in between. Returns -1 so that callers can pass the result straight on.
int HandlerFail(const char* call, const char* reason) {
  tHandlerCode = kHandlerErrFailed;
  Json::Value data(Json::objectValue);
  data["call"] = call;
  data["reason"] = reason;
  data["qlibc_code"] = QLIBCErrGet();
  tHandlerData = data;
  return -1;
}

}  // namespace platform

namespace network {

namespace {

// The kernel's IPv4 default route for `call`, a handler failure when the
// table cannot be read.
int ReadIPv4Default(const char* call, platform::DefaultRoute& route) {
  return platform::ReadDefaultRoute(AF_INET, route) < 0
             ? platform::HandlerFail(call, "cannot read the IPv4 routing table")
             : 0;
}

}  // namespace

int NetworkHandler::GetGateway(std::string& gateway) {
  platform::DefaultRoute route;
  const int rc = ReadIPv4Default("GetGateway", route);
  if (rc == 0) gateway = route.gateway;
  JournalText("NetworkHandler::GetGateway", rc, gateway);
  return rc;
}

int NetworkHandler::GetGatewayFromConfig(std::string& gateway) {
  std::string value;
  int rc = platform::ReadKey(platform::RootPath(platform::kQuorInfoFile), "gateway", value);
  if (rc < 0) {
    rc = platform::HandlerFail("GetGatewayFromConfig", "cannot read /etc/quorinfo.conf");
  } else if (rc > 0 && !value.empty() && QUORNetGetAddrType(value.c_str()) != 4) {
    // Must come before HandlerFail, which records this error code.
    QUOR_FAIL(QLIBC_ERR_BAD_VALUE);
    rc = platform::HandlerFail("GetGatewayFromConfig", "gateway is not an IPv4 address");
  } else {
    gateway = rc > 0 ? value : std::string();
    rc = 0;
  }
  JournalText("NetworkHandler::GetGatewayFromConfig", rc, gateway);
  return rc;
}

int NetworkHandler::GetGatewayInterface(std::string& ifname) {
  platform::DefaultRoute route;
  const int rc = ReadIPv4Default("GetGatewayInterface", route);
  if (rc == 0) ifname = route.ifname;
  JournalText("NetworkHandler::GetGatewayInterface", rc, ifname);
  return rc;
}

int NetworkHandler::GetErrorCode() { return tHandlerCode; }

Json::Value NetworkHandler::GetErrorData() { return tHandlerData; }

}  // namespace network
}  // namespace quor
