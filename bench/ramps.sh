#!/usr/bin/env bash
# Whether noise can keep "get" off the event loops: the host on CORES, in a
# throwaway appliance, takes RAMPS ramps of wrk on LOAD_CORES, each from 64
# to 1,024 connections (STEPS, STEP seconds each), one after the other. A
# follower stamps the host's lines as they come: every time the quick-call
# guard sent a kind to the handler threads and every return, and how long
# each stay on the threads lasted against the quiet period its line named.
# A stay still under way after the last ramp is given 64 connections until
# it ends or outlives its quiet period.
#   bench/ramps.sh           (BUILD_DIR defaults to build-bench)
# Settings: CORES (default 0-2), LOAD_CORES (3-5), RAMPS (30), STEPS
# ("64 128 256 512 1024"), STEP (2, seconds), REFERENCE_BUILD (ramp that
# build folder's host instead, as it is: an earlier version's, whose guard
# sent a kind to the threads for good).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build-bench}
cores=${CORES:-0-2}
load_cores=${LOAD_CORES:-3-5}
ramps=${RAMPS:-30}
steps=${STEPS:-64 128 256 512 1024}
step=${STEP:-2}
sandbox=$top/appliance/sandbox/sandbox
connections=$(echo $steps | tr ' ' '\n' | sort -n | tail -1)

for tool in wrk curl python3 taskset; do
  command -v "$tool" >/dev/null || { echo "ramps.sh: $tool is missing (tools/install-deps.sh)" >&2; exit 1; }
done
nload=$(python3 -c 'import sys
print(sum(int(b or a) - int(a) + 1 for a, _, b in (p.partition("-") for p in sys.argv[1].split(","))))' "$load_cores")
"$sandbox" check >/dev/null
if [ -n "${REFERENCE_BUILD:-}" ]; then
  build=$REFERENCE_BUILD
else
  cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j"$(( $(nproc) < 8 ? $(nproc) : 8 ))" --target quor-webapi webapi-Network quor-platform >/dev/null
fi

work=$(mktemp -d)
boxes=""
cleanup() {
  for b in $boxes; do kill -TERM "$b" 2>/dev/null && wait "$b" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
. "$top/bench/host_box.sh"
start_host host "$build"
url="http://127.0.0.1:$host_port/webapi/entry.cgi?api=QUOR.Core.Network&version=1&method=get"
await_url "$url"
curl -sf "$url" | grep -q '"success":true' || { echo "ramps.sh: get failed" >&2; exit 1; }
curl -sf -o /dev/null "$url"  # the second runs on a loop, the first warmed the module on a thread

echo "host on cores $cores, wrk on cores $load_cores ($nload threads), $ramps ramps through $steps connections," \
     "${step} s a step; load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$work/host.log" "$url" "$load_cores" "$nload" "$ramps" "$step" $steps <<'PY'
import re, subprocess, sys, threading, time
log, url, load_cores, nload, ramps, step = sys.argv[1:7]
ramps, step = int(ramps), int(step)
steps = [int(s) for s in sys.argv[7:]]
out_re = re.compile(r"calls of (.*) took ([\d.]+) ms on an event loop .*for at least (\d+) s")
for_good_re = re.compile(r"a call of (.*) took ([\d.]+) ms on an event loop: handler threads run that kind from now on")
back_re = re.compile(r"calls of (.*) were quick on the handler threads")
events = []  # (time, "out" | "back", kind, quiet period or None, line)
done = threading.Event()
def follow():
    with open(log) as f:
        while not done.is_set():
            line = f.readline()
            if not line:
                time.sleep(0.05)
                continue
            now = time.monotonic()
            if m := out_re.search(line):
                events.append((now, "out", m.group(1), int(m.group(3)), line.strip()))
            elif m := for_good_re.search(line):
                events.append((now, "out", m.group(1), float("inf"), line.strip()))
            elif m := back_re.search(line):
                events.append((now, "back", m.group(1), None, line.strip()))
threading.Thread(target=follow, daemon=True).start()
def wrk(connections, seconds):
    text = subprocess.run(["taskset", "-c", load_cores, "wrk", f"-t{nload}", f"-c{connections}", f"-d{seconds}s", url],
                          capture_output=True, text=True).stdout
    rps = re.search(r"Requests/sec:\s+([\d.]+)", text)
    errors = sum(int(n) for n in re.findall(r"(?:connect|read|write|timeout) (\d+)", text))
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
    return float(rps.group(1)) if rps else 0.0, errors + (int(bad.group(1)) if bad else 0)
start = time.monotonic()
errors = 0
peak = []
for r in range(ramps):
    rates = []
    for c in steps:
        rps, e = wrk(c, step)
        rates.append(rps)
        errors += e
    peak.append(rates[-1])
def open_stay():
    return next((e for e in reversed(events) if e[1] == "out"), None) if events and events[-1][1] == "out" else None
stay = open_stay()
if stay and stay[3] != float("inf"):
    deadline = stay[0] + stay[3] + 10
    while open_stay() and time.monotonic() < deadline:
        wrk(64, 1)
time.sleep(0.5)
done.set()
print(f"{ramps} ramps in {time.monotonic() - start:.0f} s; wrk errors {errors}; requests/s at {steps[-1]} connections:"
      f" median {sorted(peak)[len(peak) // 2]:,.0f} (min {min(peak):,.0f}, max {max(peak):,.0f})")
outs = [e for e in events if e[1] == "out"]
longest, outlived = 0.0, 0
for i, e in enumerate(events):
    if e[1] != "out":
        continue
    back = next((b for b in events[i + 1:] if b[1] == "back" and b[2] == e[2]), None)
    lasted = (back[0] if back else time.monotonic()) - e[0]
    longest = max(longest, lasted)
    over = e[3] == float("inf") or lasted > e[3] + 1
    outlived += over
    print(f"  at {e[0] - start:6.1f} s: {e[4]}")
    print(f"           {'back after' if back else 'still on the threads after'} {lasted:.1f} s"
          f" (quiet period {e[3]} s){': OUTLIVED it' if over else ''}" if e[3] != float("inf") else
          "           for good")
print(f"sent to the handler threads {len(outs)} times, back {sum(1 for e in events if e[1] == 'back')} times;"
      f" longest stay {longest:.1f} s; stays that outlived their quiet period (by more than 1 s): {outlived}")
PY
