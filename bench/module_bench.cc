// The module's own cost per request, against the scripted fake platform.
// The fake journals each call; clearing the journal per iteration keeps
// memory flat and is part of every figure, the reference's included.
#include <benchmark/benchmark.h>

#include <json/value.h>

#include "fake_platform.h"
#include "get_calls.h"
#include "network_api.h"

namespace {

// A figure for a failing request would measure the wrong path.
bool AnswersSuccess(APIHandler* handler, fake::Request& request) {
  fake::Response response;
  handler(&request, &response);
  fake::ClearJournal();
  return response.answers.size() == 1 && response.answers[0].success;
}

void BM_FakeGetCallsOnly(benchmark::State& state) {
  fake::Reset();
  for (auto _ : state) {
    benchmark::DoNotOptimize(bench::DirectGetCalls());
    fake::ClearJournal();
  }
}
BENCHMARK(BM_FakeGetCallsOnly);

void BM_FakeGet(benchmark::State& state) {
  fake::Reset();
  fake::Request request;
  if (!AnswersSuccess(Get, request)) state.SkipWithError("get failed");
  for (auto _ : state) {
    fake::Response response;
    Get(&request, &response);
    benchmark::DoNotOptimize(response.answers.data());
    fake::ClearJournal();
  }
}
BENCHMARK(BM_FakeGet);

// Every parameter given, each equal to what the fake system holds.
void BM_FakeSetUnchanged(benchmark::State& state) {
  fake::Reset();
  Json::Value params(Json::objectValue);
  params["server_name"] = fake::S().hostname;
  params["dns_primary"] = fake::S().dns[0];
  params["dns_secondary"] = fake::S().dns[1];
  params["dns_manual"] = false;
  params["arp_ignore"] = false;
  params["multi_gateway"] = false;
  fake::Request request(params);
  if (!AnswersSuccess(Set, request)) state.SkipWithError("set failed");
  for (auto _ : state) {
    fake::Response response;
    Set(&request, &response);
    benchmark::DoNotOptimize(response.answers.data());
    fake::ClearJournal();
    request.fetched.clear();
  }
}
BENCHMARK(BM_FakeSetUnchanged);

// The name server and the first public host answer: two pings.
void BM_FakeTestInternet(benchmark::State& state) {
  fake::Reset();
  fake::Request request;
  if (!AnswersSuccess(TestInternet, request)) state.SkipWithError("test_internet failed");
  for (auto _ : state) {
    fake::Response response;
    TestInternet(&request, &response);
    benchmark::DoNotOptimize(response.answers.data());
    fake::ClearJournal();
  }
}
BENCHMARK(BM_FakeTestInternet);

}  // namespace

BENCHMARK_MAIN();
