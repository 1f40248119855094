// A default route as the layer answers it, from the netlink view or from the
// route tables in /proc.
#ifndef QUOR_APPLIANCE_DEFAULT_ROUTE_H
#define QUOR_APPLIANCE_DEFAULT_ROUTE_H

#include <string>

namespace quor {
namespace platform {

/// A default route (destination 0/0, up, not a reject route).
struct DefaultRoute {
  bool found = false;
  std::string gateway;  ///< next hop as text; "" for a device route (e.g. PPP)
  std::string ifname;   ///< the interface carrying it
  unsigned long metric = 0;
};

}  // namespace platform
}  // namespace quor

#endif  // QUOR_APPLIANCE_DEFAULT_ROUTE_H
