// The kernel's default routes: parsers of its route tables in /proc, and a
// reader that asks the netlink view first and those tables without one.
#ifndef QUOR_APPLIANCE_ROUTES_H
#define QUOR_APPLIANCE_ROUTES_H

#include <string>

#include "default_route.h"

namespace quor {
namespace platform {

/// The default route of lowest metric in the text of /proc/net/route; the
/// first of equal metrics. Unparsable lines are skipped.
DefaultRoute ParseIPv4DefaultRoute(const std::string& content);
/// The same for the text of /proc/net/ipv6_route.
DefaultRoute ParseIPv6DefaultRoute(const std::string& content);

/// The kernel's default route for AF_INET or AF_INET6, from the netlink view
/// or, without one, from the route tables in /proc. 0, or negative
/// with the error state set (the table cannot be read, another family);
/// `route` is untouched on failure.
int ReadDefaultRoute(int family, DefaultRoute& route);

}  // namespace platform
}  // namespace quor

#endif  // QUOR_APPLIANCE_ROUTES_H
