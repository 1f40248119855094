#!/usr/bin/env bash
# "get" over HTTP, the host and nginx on the same cores: the host serving the
# module in a throwaway appliance, nginx on the machine's loopback serving the
# bytes of the same answer as a static file, each pinned to the CORES given
# (the host runs one event loop per core it may use; nginx one worker per
# core), wrk on LOAD_CORES of its own, in turns, REPS repetitions of each.
# Prints per server the median and range of requests/s, CPU time per request
# (user and system, all threads or processes, over the requests answered) and
# p99, then in a turn of its own under strace -c the system calls per
# request by kind, and the ratios host/nginx.
#   bench/http_cores.sh           (BUILD_DIR defaults to build-bench)
# Settings: CORES (default 0-2), LOAD_CORES (default 3-5), REPS (3),
# DURATION (10s), CONNECTIONS (64), COUNT_DURATION (3s, the strace turn),
# MODES (default "http https https-close": plain HTTP kept alive; HTTPS kept
# alive; HTTPS with a new connection, so a new handshake, per request),
# REFERENCE_BUILD (the build folder of another version of the project, e.g.
# an earlier commit from git archive built with -DCMAKE_BUILD_TYPE=Release:
# its host runs on the same cores in turns with this one and nginx).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build-bench}
cores=${CORES:-0-2}
load_cores=${LOAD_CORES:-3-5}
reps=${REPS:-3}
duration=${DURATION:-10s}
connections=${CONNECTIONS:-64}
count_duration=${COUNT_DURATION:-3s}
modes=${MODES:-http https https-close}
reference=${REFERENCE_BUILD:-}
sandbox=$top/appliance/sandbox/sandbox

for tool in wrk nginx curl python3 strace openssl taskset; do
  command -v "$tool" >/dev/null || { echo "http_cores.sh: $tool is missing (tools/install-deps.sh)" >&2; exit 1; }
done
# The number of CPUs in a list such as 0-2,5.
cpus() { python3 -c 'import sys
n = 0
for part in sys.argv[1].split(","):
    a, _, b = part.partition("-")
    n += int(b or a) - int(a) + 1
print(n)' "$1"; }
ncores=$(cpus "$cores")
nload=$(cpus "$load_cores")
"$sandbox" check >/dev/null
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(( $(nproc) < 8 ? $(nproc) : 8 ))" --target quor-webapi webapi-Network quor-platform >/dev/null
if [ -n "$reference" ] && [ ! -x "$reference/host/quor-webapi" ]; then
  echo "http_cores.sh: no $reference/host/quor-webapi" >&2
  exit 1
fi

work=$(mktemp -d)
chmod 755 "$work"  # nginx workers run as another user when started by root
boxes=""
nginx_pid=""
tracer=""
cleanup() {
  [ -n "$tracer" ] && kill "$tracer" 2>/dev/null && wait "$tracer" 2>/dev/null
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  for b in $boxes; do kill -TERM "$b" 2>/dev/null && wait "$b" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
path="/webapi/entry.cgi?api=QUOR.Core.Network&version=1&method=get"
. "$top/bench/host_box.sh"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
chmod 644 "$work/key.pem"

# nginx on CORES, one worker per core, serving ANSWER; sets nginx_port.
start_nginx() {  # ANSWER-FILE [tls]
  mkdir -p "$work/nginx/html" "$work/nginx/logs"
  cp "$1" "$work/nginx/html/get"
  nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  local listen="listen 127.0.0.1:$nginx_port;"
  [ "${2:-}" = tls ] && listen="listen 127.0.0.1:$nginx_port ssl; ssl_certificate $work/cert.pem; ssl_certificate_key $work/key.pem;"
  cat >"$work/nginx/nginx.conf" <<EOF
worker_processes $ncores;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections $((2 * connections + 64)); }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $work/nginx/tmp;
  proxy_temp_path $work/nginx/tmp;
  fastcgi_temp_path $work/nginx/tmp;
  uwsgi_temp_path $work/nginx/tmp;
  scgi_temp_path $work/nginx/tmp;
  server {
    $listen
    location = /webapi/entry.cgi {
      default_type application/json;
      alias $work/nginx/html/get;
    }
  }
}
EOF
  taskset -c "$cores" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/logs/error.log" \
    -g 'daemon off;' &
  nginx_pid=$!
}
stop_nginx() {
  kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  nginx_pid=""
}
nginx_pids() { echo "$nginx_pid" $(ps -o pid= --ppid "$nginx_pid"); }
# CPU time (user and system, clock ticks) of processes, every thread.
ticks() { for p in "$@"; do sed 's/.*) //' "/proc/$p/stat"; done | awk '{ t += $12 + $13 } END { print t }'; }
# One timed turn: wrk on LOAD_CORES; writes wrk's output and the ticks.
turn() {  # FILE URL DURATION PID... (the rest: wrk options after --)
  local file=$1 url=$2 length=$3 before
  shift 3
  local pids=() extra=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do pids+=("$1"); shift; done
  [ $# -gt 0 ] && { shift; extra=("$@"); }
  before=$(ticks "${pids[@]}")
  taskset -c "$load_cores" wrk -t"$nload" -c"$connections" -d"$length" --latency ${extra[@]+"${extra[@]}"} "$url" \
    >"$file" 2>&1
  echo $(( $(ticks "${pids[@]}") - before )) >"$file.cpu"
}
# A turn under strace -c over every thread of PIDS.
counted_turn() {  # FILE URL PID... [-- WRK-OPTION...]
  local file=$1 url=$2
  shift 2
  local pids=() extra=() targets=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do pids+=("$1"); shift; done
  [ $# -gt 0 ] && { shift; extra=("$@"); }
  for p in "${pids[@]}"; do for t in /proc/"$p"/task/*; do targets+=(-p "${t##*/}"); done; done
  strace -f -c -o "$file.strace" "${targets[@]}" 2>/dev/null &
  tracer=$!
  sleep 1  # attached to every thread
  taskset -c "$load_cores" wrk -t"$nload" -c"$connections" -d"$count_duration" ${extra[@]+"${extra[@]}"} "$url" \
    >"$file" 2>&1
  kill -INT "$tracer"
  wait "$tracer" 2>/dev/null || true
  tracer=""
}

echo "servers on cores $cores ($ncores), wrk on cores $load_cores ($nload threads), $connections connections," \
     "$reps repetitions of $duration; load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
for mode in $modes; do
  scheme=http tls="" wrk_extra=()
  case $mode in
    http) ;;
    https) scheme=https tls=tls ;;
    https-close) scheme=https tls=tls wrk_extra=(-H "Connection: close") ;;
    *) echo "http_cores.sh: unknown mode $mode" >&2; exit 1 ;;
  esac
  servers="host nginx"
  if [ -n "$reference" ]; then
    start_host reference "$reference" $tls
    ref_url="$scheme://127.0.0.1:$host_port$path" ref_pid=$host_pid
    await_url "$ref_url"
    servers="host nginx reference"
  fi
  start_host host "$build" $tls
  host_url="$scheme://127.0.0.1:$host_port$path"
  await_url "$host_url"
  curl -skf "$host_url" >"$work/answer"
  grep -q '"success":true' "$work/answer" || { echo "http_cores.sh: get failed: $(cat "$work/answer")" >&2; exit 1; }
  start_nginx "$work/answer" $tls
  nginx_url="$scheme://127.0.0.1:$nginx_port$path"
  await_url "$nginx_url"
  cmp -s <(curl -skf "$nginx_url") "$work/answer" || { echo "http_cores.sh: nginx does not serve the answer" >&2; exit 1; }
  rss_idle=$(sed -n 's/^VmRSS:[[:space:]]*//p' "/proc/$host_pid/status")
  for r in $(seq "$reps"); do
    turn "$work/$mode.host.$r" "$host_url" "$duration" "$host_pid" -- ${wrk_extra[@]+"${wrk_extra[@]}"}
    turn "$work/$mode.nginx.$r" "$nginx_url" "$duration" $(nginx_pids) -- ${wrk_extra[@]+"${wrk_extra[@]}"}
    [ -z "$reference" ] ||
      turn "$work/$mode.reference.$r" "$ref_url" "$duration" "$ref_pid" -- ${wrk_extra[@]+"${wrk_extra[@]}"}
  done
  rss_after=$(sed -n 's/^VmRSS:[[:space:]]*//p' "/proc/$host_pid/status")
  counted_turn "$work/$mode.host.count" "$host_url" "$host_pid" -- ${wrk_extra[@]+"${wrk_extra[@]}"}
  counted_turn "$work/$mode.nginx.count" "$nginx_url" $(nginx_pids) -- ${wrk_extra[@]+"${wrk_extra[@]}"}
  [ -z "$reference" ] ||
    counted_turn "$work/$mode.reference.count" "$ref_url" "$ref_pid" -- ${wrk_extra[@]+"${wrk_extra[@]}"}
  # A kind of call sent back to the handler threads changes what is measured.
  for name in host reference; do
    [ -f "$work/$name.log" ] && sed -n "/on an event loop/s/^/$name: /p" "$work/$name.log"
  done
  stop_nginx
  stop_hosts
  python3 - "$work" "$mode" "$reps" "$(getconf CLK_TCK)" "$rss_idle" "$rss_after" $servers <<'PY'
import re, statistics, sys
work, mode, reps, hz = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
servers = sys.argv[7:]
unit = {"us": 1e-3, "ms": 1.0, "s": 1e3}
def wrk(path):
    text = open(path).read()
    def lat(p):
        m = re.search(rf"^\s+{p}%\s+([\d.]+)(us|ms|s)\s*$", text, re.M)
        return float(m.group(1)) * unit[m.group(2)] if m else float("nan")
    requests = int(re.search(r"(\d+) requests in", text).group(1))
    errors = sum(int(n) for n in re.findall(r"(?:connect|read|write|timeout) (\d+)", text))
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
    return {"rps": float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1)), "p99": lat(99),
            "requests": requests, "errors": errors + (int(bad.group(1)) if bad else 0)}
def turns(server):
    out = []
    for r in range(1, reps + 1):
        x = wrk(f"{work}/{mode}.{server}.{r}")
        x["cpu"] = 1e6 * int(open(f"{work}/{mode}.{server}.{r}.cpu").read()) / hz / x["requests"]
        out.append(x)
    return out
def syscalls(server):
    path = f"{work}/{mode}.{server}.count"
    requests = int(re.search(r"(\d+) requests in", open(path).read()).group(1))
    calls = {}
    for line in open(path + ".strace"):
        m = re.match(r"\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(\w+)\s*$", line)
        if m and m.group(2) != "total":
            calls[m.group(2)] = int(m.group(1)) / max(requests, 1)
    return calls
def spread(values, fmt):
    return f"{fmt.format(statistics.median(values))} ({fmt.format(min(values))}-{fmt.format(max(values))})"
res = {s: turns(s) for s in servers}
print(f"\n{mode}: per server, median (min-max) of {reps} turns")
print(f"{'server':9} {'requests/s':>26} {'CPU per request, us':>24} {'p99, ms':>22} {'errors':>6}")
for s, xs in res.items():
    print(f"{s:9} {spread([x['rps'] for x in xs], '{:,.0f}'):>26} {spread([x['cpu'] for x in xs], '{:.1f}'):>24} "
          f"{spread([x['p99'] for x in xs], '{:.2f}'):>22} {sum(x['errors'] for x in xs):6}")
ratios = [h["rps"] / n["rps"] for h, n in zip(res["host"], res["nginx"])]
cpu = [h["cpu"] / n["cpu"] for h, n in zip(res["host"], res["nginx"])]
print(f"host/nginx: requests/s {spread(ratios, '{:.3f}')}, CPU per request {spread(cpu, '{:.2f}')}")
if "reference" in res:
    ratios = [h["rps"] / n["rps"] for h, n in zip(res["reference"], res["nginx"])]
    cpu = [h["cpu"] / n["cpu"] for h, n in zip(res["reference"], res["nginx"])]
    print(f"reference/nginx: requests/s {spread(ratios, '{:.3f}')}, CPU per request {spread(cpu, '{:.2f}')}")
for s in servers:
    calls = syscalls(s)
    kinds = ", ".join(f"{k} {v:.2f}" for k, v in sorted(calls.items(), key=lambda kv: -kv[1]) if v >= 0.01)
    print(f"{s:9} system calls per request {sum(calls.values()):6.2f} (strace -c, its own turn): {kinds}")
print(f"host RSS: idle {sys.argv[5]}, after the timed turns {sys.argv[6]}")
PY
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
