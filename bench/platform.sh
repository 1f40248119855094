#!/usr/bin/env bash
# "get" against the Linux platform layer inside a throwaway appliance, beside
# the same platform calls made directly, interleaved; prints the medians and
# the module's overhead as their ratio (goal: at most 1.10). Then what one
# "get" costs whatever the machine's load: its system calls (strace -c) and
# its user-space instructions (callgrind), each the difference of two runs
# of bench/get_loop (COUNT and 3 x COUNT gets, default 1000) over the gets
# between them.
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
count=${COUNT:-1000}

cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" --target platform_bench get_loop >/dev/null
for tool in strace valgrind; do
  command -v "$tool" >/dev/null || { echo "platform.sh: $tool is missing (tools/install-deps.sh)" >&2; exit 1; }
done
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
    out=$1 new=$2 ref=$3 rounds=$4 count=$5; shift 5
    [ -z "$ref" ] || sleep 3
    for r in $(seq "$rounds"); do
      "$new/bench/platform_bench" "$@" --benchmark_out="$out/new.$r.json" --benchmark_out_format=json || exit 1
      [ -z "$ref" ] || "$ref/bench/platform_bench" "$@" --benchmark_out="$out/ref.$r.json" --benchmark_out_format=json || exit 1
    done
    for side in new ref; do
      if [ "$side" = new ]; then dir=$new; else dir=$ref; fi
      [ -n "$dir" ] && [ -x "$dir/bench/get_loop" ] || continue
      for n in "$count" $((3 * count)); do
        strace -f -c -o "$out/$side.strace.$n" "$dir/bench/get_loop" "$n" || exit 1
        valgrind -q --tool=callgrind --callgrind-out-file="$out/$side.callgrind.$n" "$dir/bench/get_loop" "$n" || exit 1
      done
    done' sh "$out" "$build" "$reference" "$rounds" "$count" \
  --benchmark_min_time=0.3 --benchmark_repetitions="$reps" \
  --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
  >/dev/null 2>"$out/stderr" || {
  cat "$out/stderr" >&2
  exit 1
}
python3 - "$out" "$rounds" "$count" <<'PY'
import glob, json, os, re, statistics, sys
out, rounds, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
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

# Per "get": the difference of the two runs over the gets between them.
def syscalls(path):
    calls = {}
    for line in open(path):
        m = re.match(r"\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(\w+)\s*$", line)
        if m and m.group(2) != "total":
            calls[m.group(2)] = int(m.group(1))
    return calls
def instructions(path):
    for line in open(path):
        if line.startswith(("summary:", "totals:")):
            return int(line.split()[1])
for side, name in (("new", "this build"), ("ref", "reference")):
    first, second = f"{out}/{side}.strace.{count}", f"{out}/{side}.strace.{3 * count}"
    if not os.path.exists(first):
        continue
    a, b = syscalls(first), syscalls(second)
    per = {k: (b[k] - a.get(k, 0)) / (2 * count) for k in b}
    kinds = ", ".join(f"{k} {v:.2f}" for k, v in sorted(per.items(), key=lambda kv: -kv[1]) if v >= 0.005)
    ir = (instructions(f"{out}/{side}.callgrind.{3 * count}") - instructions(f"{out}/{side}.callgrind.{count}")) / (2 * count)
    print(f"{name + ':':12} system calls per get {sum(per.values()):5.2f} ({kinds or 'none'}); "
          f"user-space instructions per get {ir:,.0f}")
PY
