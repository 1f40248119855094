// Routing utilities and change hooks of the platform.
#ifndef QUOR_PLATFORM_QUORWIRELESS_H
#define QUOR_PLATFORM_QUORWIRELESS_H

#include <string>

#include "quor_platform_api.h"

namespace quorwireless {
namespace utils {

/// The default route's gateway for an address family (only AF_INET6, 10,
/// is provided); "" when there is none or it cannot be read.
template <int Family>
std::string GetDefaultRoute();
template <>
QUOR_PLATFORM_API std::string GetDefaultRoute<10>();

/// Asks the platform to re-read the default gateway of a type ("GTYPE_V4"
/// or "GTYPE_V6"). Negative on failure.
QUOR_PLATFORM_API int RefreshGateway(const std::string& type);

}  // namespace utils

namespace hook {

/// Moments at which a change hook runs.
enum _tag_sdk_plugin_action_ {
  PLUGIN_ACTION_INSTALL = 0,
  PLUGIN_ACTION_UNINSTALL = 1,
  PLUGIN_ACTION_START = 2,
  PLUGIN_ACTION_STOP = 3,
  PLUGIN_ACTION_PRE_CHANGE = 4,
  PLUGIN_ACTION_POST_CHANGE = 5,
};

/// A change other parts of the platform may act on. ExecHook runs the
/// hook programs registered for the change's name with the action value.
class QUOR_PLATFORM_API BaseHook {
 public:
  virtual ~BaseHook();
  BaseHook(const BaseHook&) = delete;
  BaseHook& operator=(const BaseHook&) = delete;

  /// Runs the hooks for `action`. Negative when one of them failed; every
  /// hook runs regardless.
  int ExecHook(_tag_sdk_plugin_action_ action);

 protected:
  explicit BaseHook(const std::string& name);
  /// Extra words handed to each hook program after the action value.
  virtual std::string Argument() const = 0;

 private:
  std::string m_strName;
};

/// The ARP-ignore switch is about to change, or has changed, to `enable`.
class QUOR_PLATFORM_API ArpIgnoreChangeHook : public BaseHook {
 public:
  explicit ArpIgnoreChangeHook(bool enable);
  ~ArpIgnoreChangeHook() override;

 protected:
  std::string Argument() const override;

 private:
  bool m_blEnable;
};

}  // namespace hook
}  // namespace quorwireless

#endif  // QUOR_PLATFORM_QUORWIRELESS_H
