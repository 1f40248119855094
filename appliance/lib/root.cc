#include "root.h"

#include <cstdlib>

namespace quor {
namespace platform {

std::string Root() {
  const char* env = std::getenv("QUOR_ROOT");
  std::string root = env != nullptr ? env : "";
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root;
}

std::string RootPath(const std::string& path) {
  if (path.empty() || path[0] != '/') return path;
  return Root() + path;
}

}  // namespace platform
}  // namespace quor
