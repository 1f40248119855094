#include "roles.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace quor::host {

namespace {

// getpwnam_r and getgrnam_r want a buffer of their own size, which may not
// be enough for a group of many members: grown until it is.
template <typename Entry, typename Lookup>
bool Find(const std::string& name, Entry* entry, std::vector<char>* buffer, Lookup lookup) {
  buffer->resize(1024);
  for (;;) {
    Entry* found = nullptr;
    const int error = lookup(name.c_str(), entry, buffer->data(), buffer->size(), &found);
    if (error == ERANGE && buffer->size() < (1u << 24)) {
      buffer->resize(buffer->size() * 2);
      continue;
    }
    return error == 0 && found;
  }
}

}  // namespace

const char* RoleName(Role role) {
  switch (role) {
    case Role::kAdministrator: return "administrator";
    case Role::kViewer: return "viewer";
    case Role::kNone: break;
  }
  return "none";
}

Role SystemRoleOf(const std::string& account, const RoleGroups& groups) {
  passwd user{};
  std::vector<char> userBuffer;
  if (account.empty() || !Find(account, &user, &userBuffer, getpwnam_r)) return Role::kNone;
  std::vector<gid_t> member(64);
  for (;;) {
    int count = static_cast<int>(member.size());
    if (getgrouplist(user.pw_name, user.pw_gid, member.data(), &count) >= 0) {
      member.resize(static_cast<size_t>(count));
      break;
    }
    if (count <= static_cast<int>(member.size()) || count > 65536) return Role::kNone;
    member.resize(static_cast<size_t>(count));
  }
  const auto in = [&member](const std::string& name) {
    group entry{};
    std::vector<char> buffer;
    return !name.empty() && Find(name, &entry, &buffer, getgrnam_r) &&
           std::find(member.begin(), member.end(), entry.gr_gid) != member.end();
  };
  if (in(groups.administrators)) return Role::kAdministrator;
  if (in(groups.viewers)) return Role::kViewer;
  return Role::kNone;
}

bool RoleMayCall(Role role, const std::string& method, const std::vector<std::string>& readMethods) {
  if (role == Role::kAdministrator) return true;
  return role == Role::kViewer && std::find(readMethods.begin(), readMethods.end(), method) != readMethods.end();
}

}  // namespace quor::host
