// Checking an account's password with the system's PAM stack.
#ifndef QUOR_HOST_PAM_AUTH_H
#define QUOR_HOST_PAM_AUTH_H

#include <string>

namespace quor::host {

/// The PAM service the installed host signs in with (/etc/pam.d/quor-webapi).
inline constexpr const char* kPamService = "quor-webapi";

struct PamVerdict {
  bool ok = false;     ///< the password is right and the account may be used
  std::string reason;  ///< why not, for the log: PAM's own words, never the password
};

/// Runs the auth and account stacks of `service` for `account` with
/// `password` (PAM_RHOST `client`): true only when both pass. Blocks for as
/// long as the stack takes, so never on an event loop. `confdir` names a
/// folder of service files instead of the system's (tests); empty: the
/// system's. PAM's own delay after a failure is not waited for: the caller
/// throttles failures itself. The conversation answers a password prompt
/// with `password` and the account prompt with `account`, and nothing else.
PamVerdict PamCheck(const std::string& service, const std::string& confdir, const std::string& account,
                    const std::string& password, const std::string& client);

}  // namespace quor::host

#endif  // QUOR_HOST_PAM_AUTH_H
