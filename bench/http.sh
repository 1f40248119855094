#!/usr/bin/env bash
# "get" over HTTP: the host serving the module in a throwaway appliance,
# beside nginx on the machine's loopback serving the bytes of the same answer
# as a static file, both driven by wrk in turns. Prints requests/s, p50, p99,
# the ratio host/nginx, the CPU time per request of each server, and the
# host's resident memory idle and after the run.
#   bench/http.sh                 (BUILD_DIR defaults to build-bench)
# Settings: ROUNDS (turns per server, default 2), DURATION (default 10s),
# THREADS (wrk, 8: with 2 the tool itself held both servers),
# CONNECTIONS (wrk, 64), WORKERS (nginx worker processes, default 4),
# IDLE (default 0: kept-alive connections held open and idle beside wrk's
# during every run, to each server; CONNECTIONS=64 IDLE=960 is 1,024
# connections of which 64 ask), REFERENCE_BUILD (the build folder of another
# version of the project, e.g. an earlier commit from git archive built with
# -DCMAKE_BUILD_TYPE=Release: its host runs in an appliance of its own, in
# turns with this one and nginx, under the same load), HOST_OPTIONS (more
# options for this tree's host alone, e.g. "--event-loops 4").
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build-bench}
rounds=${ROUNDS:-2}
duration=${DURATION:-10s}
threads=${THREADS:-8}
connections=${CONNECTIONS:-64}
workers=${WORKERS:-4}
idle=${IDLE:-0}
reference=${REFERENCE_BUILD:-}
read -r -a host_options <<<"${HOST_OPTIONS:-}"
sandbox=$top/appliance/sandbox/sandbox

for tool in wrk nginx curl python3; do
  command -v "$tool" >/dev/null || { echo "http.sh: $tool is missing (tools/install-deps.sh)" >&2; exit 1; }
done
"$sandbox" check >/dev/null
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(( $(nproc) < 8 ? $(nproc) : 8 ))" --target quor-webapi webapi-Network quor-platform >/dev/null

work=$(mktemp -d)
chmod 755 "$work"  # nginx workers run as another user when started by root
boxes=""
nginx_pid=""
holder=""
cleanup() {
  [ -n "$holder" ] && kill "$holder" 2>/dev/null && wait "$holder" 2>/dev/null
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  for b in $boxes; do kill -TERM "$b" 2>/dev/null && wait "$b" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
path="/webapi/entry.cgi?api=QUOR.Core.Network&version=1&method=get"

# A host of BUILD in an appliance of its own, with room for every wrk
# connection from the one loopback address; sets url and pid.
start_host() {  # NAME BUILD [OPTION...]
  local name=$1 dir=$2 box init
  shift 2
  "$sandbox" --listen 127.0.0.1:0 --info "$work/info.$name" --hosts-file "$dir/network/internet_hosts" -- \
    "$dir/host/quor-webapi" --modules "$dir/network" \
    --max-connections $((2 * (connections + idle))) --per-ip-connections $((2 * (connections + idle))) \
    --header-timeout 3600 --timeout 3600 "$@" \
    >"$work/$name.log" 2>&1 &
  box=$!
  boxes="$boxes $box"
  "$sandbox" await "$work/info.$name" "$box" || { cat "$work/$name.log" >&2; exit 1; }
  url="http://127.0.0.1:$("$sandbox" info "$work/info.$name" port)$path"
  init=$("$sandbox" info "$work/info.$name" pid)
  # The host's process: the one quor-webapi below the appliance's first process.
  pid=$("$top/bench/host_pid.py" "$init" || true)
  [ -n "$pid" ] || { echo "http.sh: the host process was not found" >&2; exit 1; }
}
if [ -n "$reference" ]; then
  [ -x "$reference/host/quor-webapi" ] || { echo "http.sh: no $reference/host/quor-webapi" >&2; exit 1; }
  start_host reference "$reference"
  ref_url=$url ref_pid=$pid
  curl -sf "$ref_url" | grep -q '"success":true' || { echo "http.sh: the reference's get failed" >&2; exit 1; }
fi
start_host host "$build" ${host_options[@]+"${host_options[@]}"}
host_url=$url host_pid=$pid
rss() { sed -n 's/^VmRSS:[[:space:]]*//p' "/proc/$host_pid/status"; }

mkdir -p "$work/nginx/html" "$work/nginx/logs"
curl -sf "$host_url" >"$work/nginx/html/get"
grep -q '"success":true' "$work/nginx/html/get" || { echo "http.sh: get failed: $(cat "$work/nginx/html/get")" >&2; exit 1; }
rss_idle=$(rss)

nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes $workers;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections $((connections + idle + 64)); }
http {
  access_log off;
  client_body_temp_path $work/nginx/tmp;
  proxy_temp_path $work/nginx/tmp;
  fastcgi_temp_path $work/nginx/tmp;
  uwsgi_temp_path $work/nginx/tmp;
  scgi_temp_path $work/nginx/tmp;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /webapi/entry.cgi {
      default_type application/json;
      alias $work/nginx/html/get;
    }
  }
}
EOF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/logs/error.log" -g 'daemon off;' &
nginx_pid=$!
nginx_url="http://127.0.0.1:$nginx_port$path"
for _ in $(seq 50); do curl -sf -o /dev/null "$nginx_url" && break; sleep 0.1; done
cmp -s <(curl -sf "$nginx_url") "$work/nginx/html/get" || { echo "http.sh: nginx does not serve the answer" >&2; exit 1; }

# Holds $idle connections to URL, each kept alive after one answer, until killed.
hold_idle() {  # URL
  python3 - "$1" "$idle" "$work/held" <<'PY' &
import socket, sys, time, urllib.parse
url, count, ready = urllib.parse.urlsplit(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
request = f"GET {url.path}?{url.query} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()
held = []
for _ in range(count):
    s = socket.create_connection((url.hostname, url.port))
    s.sendall(request)
    data = b""
    while b'"success":true' not in data:
        data += s.recv(65536)
    held.append(s)
open(ready, "w").close()
time.sleep(86400)
PY
  holder=$!
  for _ in $(seq 600); do [ -e "$work/held" ] && break; sleep 0.1; done
  rm -f "$work/held"
}
# CPU time (user and system, clock ticks) of processes: the host's every
# thread, nginx's master and workers.
ticks() { for p in "$@"; do sed 's/.*) //' "/proc/$p/stat"; done | awk '{ t += $12 + $13 } END { print t }'; }
nginx_pids() { echo "$nginx_pid" $(ps -o pid= --ppid "$nginx_pid"); }
run() {  # NAME URL ROUND PID...
  local name=$1 url=$2 round=$3 before; shift 3
  [ "$idle" -gt 0 ] && hold_idle "$url"
  before=$(ticks "$@")
  wrk -t"$threads" -c"$connections" -d"$duration" --latency "$url" >"$work/wrk.$name.$round" 2>&1
  echo $(( $(ticks "$@") - before )) >"$work/cpu.$name.$round"
  if [ -n "$holder" ]; then kill "$holder"; wait "$holder" 2>/dev/null || true; holder=""; fi
}
for r in $(seq "$rounds"); do
  run host "$host_url" "$r" "$host_pid"
  [ "$r" -eq 1 ] && rss_first=$(rss)
  run nginx "$nginx_url" "$r" $(nginx_pids)
  [ -z "$reference" ] || run reference "$ref_url" "$r" "$ref_pid"
done
rss_after=$(rss)
# A kind of call sent back to the handler threads changes what is measured.
grep -h 'on an event loop' "$work/host.log" "$work/reference.log" 2>/dev/null || true
curl -sf "$host_url" | grep -q '"success":true' || { echo "http.sh: the host stopped answering" >&2; exit 1; }

python3 - "$work" "$rounds" "$rss_idle" "$rss_first" "$rss_after" "$(getconf CLK_TCK)" "$threads" "$connections" "$idle" <<'PY'
import os, re, sys
work, rounds = sys.argv[1], int(sys.argv[2])
tick_ms, threads = 1000.0 / int(sys.argv[6]), sys.argv[7]
rss_idle, rss_first, rss_after = sys.argv[3:6]
unit = {"us": 1e-3, "ms": 1.0, "s": 1e3}
def parse(path):
    text = open(path).read()
    def lat(p):
        m = re.search(rf"^\s+{p}%\s+([\d.]+)(us|ms|s)\s*$", text, re.M)
        return float(m.group(1)) * unit[m.group(2)]
    req = int(re.search(r"(\d+) requests in", text).group(1))
    errors = sum(int(n) for n in re.findall(r"(?:connect|read|write|timeout) (\d+)", text))
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
    cpu = int(open(path.replace("/wrk.", "/cpu.")).read()) * tick_ms
    return {"rps": float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1)),
            "p50": lat(50), "p99": lat(99), "requests": req, "cpu": cpu,
            "errors": errors + (int(bad.group(1)) if bad else 0)}
names = [n for n in ("host", "nginx", "reference") if os.path.exists(f"{work}/wrk.{n}.1")]
res = {n: [parse(f"{work}/wrk.{n}.{r}") for r in range(1, rounds + 1)] for n in names}
print(f"{'server':9} {'round':>5} {'req/s':>10} {'p50 ms':>8} {'p99 ms':>8} {'requests':>9} {'errors':>6}")
for n in names:
    for i, x in enumerate(res[n], 1):
        print(f"{n:9} {i:5} {x['rps']:10.0f} {x['p50']:8.3f} {x['p99']:8.3f} {x['requests']:9} {x['errors']:6}")
mean = {n: sum(x["rps"] for x in res[n]) / rounds for n in res}
worst99 = max(x["p99"] for x in res["host"])
# CPU per request: the server's CPU time over the requests it answered.
per = {n: 1000 * sum(x["cpu"] for x in res[n]) / sum(x["requests"] for x in res[n]) for n in res}
print(f"ratio host/nginx (mean req/s): {mean['host'] / mean['nginx']:.3f}   (goal >= 0.50; wrk threads {threads})")
print(f"CPU per request: host {per['host']:.1f} us, nginx {per['nginx']:.1f} us   (ratio {per['host'] / per['nginx']:.2f})")
print(f"host p99, worst round: {worst99:.3f} ms   (goal < 5 ms); nginx "
      f"{max(x['p99'] for x in res['nginx']):.3f} ms")
if "reference" in res:
    print(f"reference: ratio {mean['reference'] / mean['nginx']:.3f}, CPU per request {per['reference']:.1f} us, "
          f"p99, worst round {max(x['p99'] for x in res['reference']):.3f} ms")
print(f"connections: {sys.argv[8]} asking, {sys.argv[9]} idle")
served = sum(x["requests"] for x in res["host"])
print(f"host RSS: idle {rss_idle}, after round 1 {rss_first}, after all {served} requests {rss_after}")
PY
