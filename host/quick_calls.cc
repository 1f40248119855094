#include "quick_calls.h"

#include "net_text.h"

namespace quor::host {

QuickCalls::QuickCalls(const Dispatcher& dispatcher, const std::vector<std::string>& inlineMethods) {
  for (const std::string& method : inlineMethods)
    for (const std::string& api : dispatcher.ApisWith(method))
      kinds_[api].try_emplace(method).first->second.name = LogSafe(api) + " " + LogSafe(method);
}

InlineKind* QuickCalls::KindOf(const std::string& api, const std::string& method) {
  const auto byApi = kinds_.find(api);
  if (byApi == kinds_.end()) return nullptr;
  const auto found = byApi->second.find(method);
  return found == byApi->second.end() ? nullptr : &found->second;
}

}  // namespace quor::host
