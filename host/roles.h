// Who may do what: an account's role from its groups, a token's from its
// scope, and the methods each role may call.
#ifndef QUOR_HOST_ROLES_H
#define QUOR_HOST_ROLES_H

#include <functional>
#include <string>
#include <vector>

namespace quor::host {

enum class Role {
  kNone,           ///< may call nothing
  kViewer,         ///< may call the read methods
  kAdministrator,  ///< may call every method
};

/// "administrator", "viewer", "none".
const char* RoleName(Role role);

/// The groups that give a role. Defaults: the groups the package makes.
struct RoleGroups {
  std::string administrators = "quor-admin";
  std::string viewers = "quor-viewer";
};

/// The role of `account` by the system's user and group database (NSS):
/// administrator when it belongs to `groups.administrators` (as its primary
/// group or a supplementary one), else viewer when it belongs to
/// `groups.viewers`, else none. An account the database does not know, or
/// a lookup that fails, has none. May block (NSS may ask a server).
Role SystemRoleOf(const std::string& account, const RoleGroups& groups);

/// How a role is found for an account; SystemRoleOf with the options'
/// groups in the host, a table in tests.
using RoleLookup = std::function<Role(const std::string& account)>;

/// The methods, by name in any API, that change nothing and that a viewer
/// may call.
inline const std::vector<std::string> kReadMethods = {"get", "test_internet"};

/// Whether `role` may call `method` (of any API): an administrator every
/// one, a viewer those of `readMethods`, nobody else any.
bool RoleMayCall(Role role, const std::string& method, const std::vector<std::string>& readMethods);

}  // namespace quor::host

#endif  // QUOR_HOST_ROLES_H
