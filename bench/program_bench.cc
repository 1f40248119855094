// One program run through the platform's runner (QLIBCExec of `true`: the
// keeper, the output pipe, the exec), beside posix_spawn and waitpid of the
// same program, the least any runner does. The calling process holds the
// argument's MiB of touched memory, as a host does: a runner that copied
// the caller would cost more the larger the caller.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <vector>

#include "qlibc.h"

extern char** environ;

namespace {

std::vector<char> Touched(benchmark::State& state) {
  return std::vector<char>(static_cast<size_t>(state.range(0)) << 20, 1);
}

void BM_ProgramRun(benchmark::State& state) {
  const std::vector<char> memory = Touched(state);
  for (auto _ : state) {
    if (QLIBCExec("true", nullptr, nullptr, nullptr, nullptr) != 0) state.SkipWithError("true failed");
  }
  benchmark::DoNotOptimize(memory.data());
}
BENCHMARK(BM_ProgramRun)->Arg(8)->Arg(64)->UseRealTime();

void BM_PosixSpawnAndWait(benchmark::State& state) {
  const std::vector<char> memory = Touched(state);
  char name[] = "true";
  char* argv[] = {name, nullptr};
  for (auto _ : state) {
    pid_t pid;
    int status = 0;
    if (posix_spawnp(&pid, "true", nullptr, nullptr, argv, environ) != 0 || waitpid(pid, &status, 0) != pid ||
        status != 0) {
      state.SkipWithError("true failed");
    }
  }
  benchmark::DoNotOptimize(memory.data());
}
BENCHMARK(BM_PosixSpawnAndWait)->Arg(8)->Arg(64)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
