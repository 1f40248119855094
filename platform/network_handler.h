// The platform's network classes: gateways, the service-restart guard and
// network interfaces.
#ifndef QUOR_PLATFORM_NETWORK_HANDLER_H
#define QUOR_PLATFORM_NETWORK_HANDLER_H

#include <string>

#include <json/value.h>

#include "quor_platform_api.h"

namespace quor {
namespace network {

/// Gateways and the service-restart guard. Every operation is static;
/// negative results are failures, and the code and data of the last failure
/// on the calling thread are kept for GetErrorCode and GetErrorData.
class QUOR_PLATFORM_API NetworkHandler {
 public:
  NetworkHandler() = delete;

  /// The kernel's IPv4 default gateway; "" when there is none.
  static int GetGateway(std::string& gateway);
  /// The IPv4 default gateway the appliance's configuration names; "" when
  /// none is configured.
  static int GetGatewayFromConfig(std::string& gateway);
  /// The interface that carries the IPv4 default gateway; "" when there is
  /// no such gateway.
  static int GetGatewayInterface(std::string& ifname);

  /// Code of the last failure on this thread (0 when none).
  static int GetErrorCode();
  /// Data of the last failure on this thread (null when none).
  static Json::Value GetErrorData();

  /// Returns once no service restart is under way.
  static int WaitServiceRestart();
  /// Holds service restarts off until AllowServiceRestart; `mask` names the
  /// services the holder will restart itself. Serialises holders, also
  /// across processes.
  static int PreventServiceRestart(int mask);
  /// Ends the hold this thread took.
  static int AllowServiceRestart();
};

/// One network interface. Objects come only from CreateInterface and go
/// only through DeleteInterface.
class QUOR_PLATFORM_API Interface {
 public:
  /// A new object for `name` (a kernel interface or "pppoe"), or null when
  /// the platform knows no interface of that name.
  static Interface* CreateInterface(const std::string& name);
  /// Releases an object from CreateInterface. Null does nothing.
  static void DeleteInterface(Interface* pInterface);

  /// Reads the interface's current data.
  virtual int Load() = 0;
  /// The data Load read: an object with "ifname", "ip", "mask", "type",
  /// "status" and "use_dhcp".
  virtual Json::Value GetInfo() = 0;

 protected:
  Interface() = default;
  virtual ~Interface();
  Interface(const Interface&) = delete;
  Interface& operator=(const Interface&) = delete;
};

}  // namespace network
}  // namespace quor

#endif  // QUOR_PLATFORM_NETWORK_HANDLER_H
