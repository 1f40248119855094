#!/usr/bin/env bash
# "get" against the Linux platform layer inside a throwaway appliance, beside
# the same platform calls made directly, interleaved; prints the medians and
# the module's overhead as their ratio (goal: at most 1.10).
#   bench/platform.sh [REPETITIONS]       (BUILD_DIR defaults to build-bench)
# With REFERENCE_BUILD set to the build folder of another version of the
# project (e.g. an earlier commit from git archive, built with
# -DCMAKE_BUILD_TYPE=Release), its platform_bench runs in the same appliance,
# in turns with this one (ROUNDS turns each, default 3), so that both are
# measured under the same load.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build-bench}
reps=${1:-15}
rounds=${ROUNDS:-3}
reference=${REFERENCE_BUILD:-}

cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" --target platform_bench >/dev/null
"$top/appliance/sandbox/sandbox" check >/dev/null
if [ -n "$reference" ] && [ ! -x "$reference/bench/platform_bench" ]; then
  echo "platform.sh: no $reference/bench/platform_bench" >&2
  exit 1
fi

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
# Earlier versions cached a configuration file only once it was two seconds
# old: a reference gets a root that old. This version needs no such wait.
"$top/appliance/sandbox/sandbox" --no-listen --hosts-file "$build/network/internet_hosts" -- \
  sh -c '
    out=$1 new=$2 ref=$3 rounds=$4; shift 4
    [ -z "$ref" ] || sleep 3
    for r in $(seq "$rounds"); do
      "$new" "$@" --benchmark_out="$out/new.$r.json" --benchmark_out_format=json || exit 1
      [ -z "$ref" ] || "$ref" "$@" --benchmark_out="$out/ref.$r.json" --benchmark_out_format=json || exit 1
    done' sh "$out" "$build/bench/platform_bench" "${reference:+$reference/bench/platform_bench}" "$rounds" \
  --benchmark_min_time=0.3 --benchmark_repetitions="$reps" \
  --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
  >/dev/null 2>"$out/stderr" || {
  cat "$out/stderr" >&2
  exit 1
}
python3 - "$out" "$rounds" <<'PY'
import glob, json, statistics, sys
out, rounds = sys.argv[1], int(sys.argv[2])
def medians(kind):
    runs = {}
    for path in sorted(glob.glob(f"{out}/{kind}.*.json")):
        for r in json.load(open(path))["benchmarks"]:
            if r.get("aggregate_name") == "median":
                runs.setdefault(r["run_name"], []).append(r["real_time"] / 1000)
    return {name: statistics.median(v) for name, v in runs.items()}, runs
new, newRuns = medians("new")
get, calls = new["BM_PlatformGet"], new["BM_PlatformGetCallsOnly"]
def spread(v): return "/".join(f"{x:.1f}" for x in v)
print(f"get through the module   {get:8.1f} us  (median of {rounds} turns: {spread(newRuns['BM_PlatformGet'])})")
print(f"same calls, no module    {calls:8.1f} us  (median of {rounds} turns: {spread(newRuns['BM_PlatformGetCallsOnly'])})")
print(f"ratio module/calls       {get / calls:8.3f}     (goal <= 1.10)")
ref, refRuns = medians("ref")
if ref:
    rget, rcalls = ref["BM_PlatformGet"], ref["BM_PlatformGetCallsOnly"]
    print(f"reference: get           {rget:8.1f} us  ({spread(refRuns['BM_PlatformGet'])})")
    print(f"reference: same calls    {rcalls:8.1f} us  ({spread(refRuns['BM_PlatformGetCallsOnly'])})")
    print(f"calls, reference/this    {rcalls / calls:8.2f} x   module's own cost: this {get - calls:.1f} us, reference {rget - rcalls:.1f} us")
PY
