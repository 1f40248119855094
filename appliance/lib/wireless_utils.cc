// quorwireless::utils: the IPv6 default route and the gateway refresh.
#include <sys/socket.h>

#include <string>

#include "error.h"
#include "files.h"
#include "journal.h"
#include "quorwireless.h"
#include "root.h"
#include "routes.h"

namespace quorwireless {
namespace utils {

template <>
std::string GetDefaultRoute<10>() {
  quor::platform::DefaultRoute route;
  std::string gateway;
  if (quor::platform::ReadDefaultRoute(AF_INET6, route) == 0) gateway = route.gateway;
  quor::platform::JournalLine("quorwireless::utils::GetDefaultRoute<10>").Arg(AF_INET6).Write(gateway);
  return gateway;
}

// Re-reads the kernel's default route of the type and records it in
// $QUOR_ROOT/var/run/quor/gateway-v4 (or -v6) as gateway="..." and
// ifname="..." lines, the platform's view of the gateway for its other
// programs.
int RefreshGateway(const std::string& type) {
  int rc;
  const int family = type == "GTYPE_V4" ? AF_INET : type == "GTYPE_V6" ? AF_INET6 : 0;
  quor::platform::DefaultRoute route;
  if (family == 0) {
    rc = QUOR_FAIL(QLIBC_ERR_INVALID_ARG);
  } else if (quor::platform::ReadDefaultRoute(family, route) < 0) {
    rc = -1;
  } else {
    const std::string path = quor::platform::RootPath(
        family == AF_INET ? "/var/run/quor/gateway-v4" : "/var/run/quor/gateway-v6");
    const std::string content =
        "gateway=\"" + route.gateway + "\"\nifname=\"" + route.ifname + "\"\n";
    quor::platform::FileRewrite rewrite;
    int err = rewrite.Begin(path, true);
    if (err == 0) err = rewrite.Commit(content);
    rc = err < 0 ? QUOR_FAIL_ERRNO(-err, QLIBC_ERR_IO) : 0;
  }
  quor::platform::JournalLine("quorwireless::utils::RefreshGateway").Arg(type).Write(rc);
  return rc;
}

}  // namespace utils
}  // namespace quorwireless
