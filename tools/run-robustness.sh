#!/usr/bin/env bash
# The robustness suite, after the ordinary tests (tools/run-tests.sh):
#   1. the whole test suite built and run with ASan+UBSan   (build-sanitize)
#   2. the module tests and the host's sign-in tests (PAM, sessions, tokens)
#      under valgrind memcheck                              (the ordinary build)
#   3. each libFuzzer target for FUZZ_SECONDS from its seeds (build-fuzz, clang)
#   4. the fault tests again, repeated, in the ordinary build (all but the
#      flood catalogue, which the ordinary suite runs once)
#   5. the flood catalogue's 1,100 looping test_internet calls under the
#      sanitizer build, CATALOGUE_ROUNDS times (default 10): the host must not
#      fall, nor its sanitizers find anything (step 1 runs every case once)
# Any error, leak, crash or failed test fails the run.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
sanitize=${SANITIZE_DIR:-$top/build-sanitize}
fuzz=${FUZZ_DIR:-$top/build-fuzz}
fuzz_seconds=${FUZZ_SECONDS:-20}
jobs=$(nproc)

step() { printf '\n== %s (%s)\n' "$1" "$(date +%T)"; }
# A build's output is shown only when it fails.
quiet_build() {
  local log
  log=$(mktemp)
  if ! cmake --build "$@" >"$log" 2>&1; then
    grep -E 'error|Error' "$log" | head -n 40
    tail -n 20 "$log"
    rm -f "$log"
    return 1
  fi
  rm -f "$log"
}

# --- 1. sanitizers -----------------------------------------------------------
step "ASan+UBSan build and test suite"
# gcc 12 reports false maybe-uninitialized warnings inside <regex> and
# <functional> once ASan instruments them: warnings do not stop this build.
# Unoptimised: the sanitizers check the same at -O0, and gcc compiles the
# instrumented tree three times faster so.
cmake -S "$top" -B "$sanitize" -DCMAKE_BUILD_TYPE=Debug -DQUOR_SANITIZE=ON \
  -DQUOR_WERROR=OFF >/dev/null
quiet_build "$sanitize" -j"$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir "$sanitize" --output-on-failure -j"$jobs" --timeout 300

# --- 2. memcheck -------------------------------------------------------------
step "module tests and the host's sign-in tests under valgrind memcheck"
[ -x "$build/network/tests/module_tests" ] || quiet_build "$build" -j"$jobs" --target module_tests
[ -x "$build/host/tests/host_tests" ] || quiet_build "$build" -j"$jobs" --target host_tests
memcheck() {
  valgrind --quiet --error-exitcode=1 --leak-check=full \
    --show-leak-kinds=definite,indirect,possible --errors-for-leak-kinds=definite,indirect,possible "$@"
}
memcheck "$build/network/tests/module_tests" --gtest_brief=1
# The sign-in's code runs PAM's conversation and modules in the process; its
# servers' log lines are shown only when it fails.
log=$(mktemp)
if ! memcheck "$build/host/tests/host_tests" --gtest_brief=1 \
    --gtest_filter='AccessTest.*:SessionStoreTest.*:TokenStoreTest.*:PamAuthTest.*:AuditTest.*:AuditDispatchTest.*' \
    >"$log" 2>&1; then
  cat "$log"
  rm -f "$log"
  exit 1
fi
grep -E "^\[  PASSED  \]" "$log"
rm -f "$log"

# --- 3. fuzzing --------------------------------------------------------------
step "libFuzzer targets, ${fuzz_seconds} s each, ${jobs} at a time"
# The whole tree is instrumented for coverage, so that the fuzzer also sees
# into the module, the fake and the host library it links.
CC=clang CXX=clang++ cmake -S "$top" -B "$fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUOR_SANITIZE=ON -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link \
  -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
targets=()
for seeds in "$top"/tests/fuzz/corpus/*/; do
  targets+=("$(basename "$seeds")_fuzz")
done
quiet_build "$fuzz" -j"$jobs" --target "${targets[@]}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Runs one target from its seeds. New inputs go to a scratch corpus; the
# seeds in the repository stay as they are. A crash leaves its input in $work
# and fails the run.
fuzz_one() {
  local target=$1 name=${1%_fuzz}
  mkdir -p "$work/$name"
  echo "-- $target"
  if ! "$fuzz/tests/fuzz/$target" -max_total_time="$fuzz_seconds" -timeout=10 \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$work/$name-" \
      "$work/$name" "$top/tests/fuzz/corpus/$name" >"$work/$name.log" 2>&1; then
    tail -n 60 "$work/$name.log"
    for artifact in "$work/$name"-*; do
      [ -f "$artifact" ] && echo "input: $(base64 -w0 "$artifact")"
    done
    echo "$target: failed"
    return 1
  fi
  grep -E '^stat::number_of_executed_units|^Done' "$work/$name.log" || true
}
# As many targets at a time as there are cores, each with a core of its own.
failed=0
for ((i = 0; i < ${#targets[@]}; i += jobs)); do
  batch=("${targets[@]:i:jobs}")
  pids=()
  for target in "${batch[@]}"; do
    fuzz_one "$target" >"$work/$target.out" 2>&1 &
    pids+=($!)
  done
  for k in "${!batch[@]}"; do
    wait "${pids[$k]}" || failed=1
    cat "$work/${batch[$k]}.out"
  done
done
[ "$failed" = 0 ] || exit 1

# --- 4. fault tests ----------------------------------------------------------
# The flood catalogue is left out: it already ran in the ordinary suite, and
# each of its runs takes a minute and a half of floods.
step "fault tests, three times each (the flood catalogue once, in the ordinary suite)"
ctest --test-dir "$build" --output-on-failure -R '^fault\.' -E '^fault\.catalogue$' --repeat until-fail:3 --timeout 300

# --- 5. the test_internet flood under the sanitizers ----------------------------
rounds=${CATALOGUE_ROUNDS:-10}
step "the flood catalogue's test_internet flood, $rounds rounds, ASan+UBSan"
QUOR_CATALOGUE_CASES=test-internet-1100 QUOR_CATALOGUE_ROUNDS=$rounds \
  ctest --test-dir "$sanitize" --output-on-failure -R '^fault\.catalogue$'

step "robustness suite passed"
