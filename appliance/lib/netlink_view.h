// The process's view of the kernel network state that "get" reads: the
// default routes, the links and their IPv4 addresses. One rtnetlink socket
// subscribed to link, address and route changes fills it with one dump and
// keeps it from the notifications, which are drained whenever the call's one
// look (read_scope.h) finds some queued, so an answer reflects every change
// that completed before the call began (appliance/README.md says why). Where
// no such socket can be had, every answer is "no view" and callers read the
// kernel directly.
#ifndef QUOR_APPLIANCE_NETLINK_VIEW_H
#define QUOR_APPLIANCE_NETLINK_VIEW_H

#include <string>

#include "default_route.h"

namespace quor {
namespace platform {

/// What the interface ioctls answer about a kernel interface.
struct LinkData {
  unsigned flags = 0;       ///< interface flags, as SIOCGIFFLAGS gives them
  unsigned short type = 0;  ///< hardware type (ARPHRD_*), as SIOCGIFHWADDR
  std::string ip;           ///< first IPv4 address labelled with the asked name; "" for none
  std::string mask;         ///< that address's mask; "" for none
};

enum class ViewAnswer {
  kFound,   ///< answered from the view
  kAbsent,  ///< answered from the view: no such interface
  kNoView,  ///< no view: read the kernel directly
};

/// The default route of `family` as ReadDefaultRoute would parse it from
/// /proc (AF_INET: the main table; AF_INET6: every table). False when there
/// is no view (or another family): `route` is then untouched.
bool ViewDefaultRoute(int family, DefaultRoute& route);

/// The interface known by `name` (its name or an alternative name), as the
/// interface ioctls see it; `data` may be null to ask for existence only.
ViewAnswer ViewLink(const std::string& name, LinkData* data);

/// Counters of the view, for tests and benchmarks.
struct NetlinkViewStats {
  bool active = false;         ///< a socket is open and its view filled
  unsigned long dumps = 0;     ///< dump requests sent
  unsigned long overruns = 0;  ///< receives that reported lost notifications
  unsigned long receives = 0;  ///< receive calls made (none while nothing changes)
};
NetlinkViewStats GetNetlinkViewStats();

/// For tests: the receive buffer (bytes) of the socket; 0 restores the
/// layer's own size. The socket is opened afresh at the next answer.
void SetNetlinkViewReceiveBuffer(int bytes);

}  // namespace platform
}  // namespace quor

#endif  // QUOR_APPLIANCE_NETLINK_VIEW_H
