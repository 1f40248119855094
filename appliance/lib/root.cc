#include "root.h"

#include <string_view>

#include "read_scope.h"

namespace quor {
namespace platform {

namespace {

// QUOR_ROOT without its trailing slashes, as a view of the environment.
std::string_view RootView() {
  const char* env = SettingValue(Setting::kRoot);
  std::string_view root = env != nullptr ? env : "";
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  return root;
}

}  // namespace

std::string Root() { return std::string(RootView()); }

std::string RootPath(const std::string& path) {
  if (path.empty() || path[0] != '/') return path;
  const std::string_view root = RootView();
  std::string real;  // built once, without a temporary for the root
  real.reserve(root.size() + path.size());
  real.append(root).append(path);
  return real;
}

}  // namespace platform
}  // namespace quor
