// "get" against the Linux platform layer beside the very same platform calls
// made directly. Meant to run inside the sandbox (bench/platform.sh), where
// the layer reads a throwaway appliance.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstdio>
#include <vector>

#include <json/value.h>

#include "get_calls.h"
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

void BM_PlatformGetCallsOnly(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(bench::DirectGetCalls());
}
BENCHMARK(BM_PlatformGetCallsOnly);

void BM_PlatformGet(benchmark::State& state) {
  NoParams request;
  {
    Answers first;
    Get(&request, &first);
    if (first.answers.size() != 1 || !first.answers[0].first) {
      state.SkipWithError("get failed; run it in the sandbox");
    }
  }
  for (auto _ : state) {
    Answers response;
    Get(&request, &response);
    benchmark::DoNotOptimize(response.answers.data());
  }
}
BENCHMARK(BM_PlatformGet);

}  // namespace

int main(int argc, char** argv) {
  if (getenv("QUOR_ROOT") == nullptr) {
    fprintf(stderr, "platform_bench: QUOR_ROOT is not set; run it through bench/platform.sh\n");
    return 2;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
