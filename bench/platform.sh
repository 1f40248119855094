#!/usr/bin/env bash
# "get" against the Linux platform layer inside a throwaway appliance, beside
# the same platform calls made directly, interleaved; prints the medians and
# the module's overhead as their ratio (goal: at most 1.10).
#   bench/platform.sh [REPETITIONS]       (BUILD_DIR defaults to build-bench)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build-bench}
reps=${1:-15}

cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" --target platform_bench >/dev/null
"$top/appliance/sandbox/sandbox" check >/dev/null

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
"$top/appliance/sandbox/sandbox" --no-listen --hosts-file "$build/network/internet_hosts" -- \
  "$build/bench/platform_bench" --benchmark_min_time=0.3 --benchmark_repetitions="$reps" \
  --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
  --benchmark_out="$out/result.json" --benchmark_out_format=json >/dev/null 2>"$out/stderr" || {
  cat "$out/stderr" >&2
  exit 1
}
python3 - "$out/result.json" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
med = {r["run_name"]: r["real_time"] for r in runs if r.get("aggregate_name") == "median"}
cv = {r["run_name"]: r["real_time"] * 100 for r in runs if r.get("aggregate_name") == "cv"}
get, calls = med["BM_PlatformGet"], med["BM_PlatformGetCallsOnly"]
print(f"get through the module   {get / 1000:8.1f} us  (median, cv {cv['BM_PlatformGet']:.1f} %)")
print(f"same calls, no module    {calls / 1000:8.1f} us  (median, cv {cv['BM_PlatformGetCallsOnly']:.1f} %)")
print(f"ratio module/calls       {get / calls:8.3f}     (goal <= 1.10)")
PY
