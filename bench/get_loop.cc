// A fixed number of "get" calls against the platform layer, for tools that
// count what a call costs regardless of the machine's load (callgrind's
// instructions, strace's system calls): run it with two counts and divide
// the difference.
//   get_loop COUNT
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <json/value.h>

#include "network_api.h"

namespace {

class NoParams final : public QUOR::APIRequest {
 public:
  bool HasParam(const std::string&) const override { return false; }
  Json::Value GetParam(const std::string&, const Json::Value& defaultValue) const override {
    return defaultValue;
  }
};

/// Keeps the answers as a host would: one copy per call.
class Answers final : public QUOR::APIResponse {
 public:
  void SetSuccess(const Json::Value& data) override { answers.push_back({true, data}); }
  void SetError(int code, const Json::Value&) override { answers.push_back({false, code}); }
  std::vector<std::pair<bool, Json::Value>> answers;
};

}  // namespace

int main(int argc, char** argv) {
  const long count = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1000;
  NoParams request;
  for (long i = 0; i < count; ++i) {
    Answers response;
    Get(&request, &response);
    if (response.answers.size() != 1 || !response.answers[0].first) {
      std::fprintf(stderr, "get_loop: get failed; run it in the sandbox\n");
      return 1;
    }
  }
  return 0;
}
