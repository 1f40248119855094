#!/usr/bin/env bash
# Memory per waiting connection: the host serving the module in a throwaway
# appliance, its resident memory read while idle and while COUNT connections
# wait in each of three ways: silent since the connect, a header block begun
# and not finished, kept alive idle after one answer. Each way and each
# count gets a host of its own, so that every figure is taken from an idle
# host (one answered request of each way, to warm it up) and none from a
# baseline raised by an earlier round. nginx, beside it, holds the same
# connections kept alive. Prints kB per connection.
#   bench/conn_memory.sh          (BUILD_DIR defaults to build-bench)
# Settings: COUNTS (default "1000 10000").
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build-bench}
counts=${COUNTS:-1000 10000}
sandbox=$top/appliance/sandbox/sandbox
max=0
for c in $counts; do [ "$c" -gt "$max" ] && max=$c; done

command -v nginx >/dev/null || { echo "conn_memory.sh: nginx is missing (tools/install-deps.sh)" >&2; exit 1; }
"$sandbox" check >/dev/null
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(( $(nproc) < 8 ? $(nproc) : 8 ))" --target quor-webapi webapi-Network quor-platform >/dev/null
# A descriptor a connection on each side, and room: as many as the hard
# limit allows.
want=$((max + 1024)) hard=$(ulimit -Hn)
[ "$hard" = unlimited ] || [ "$hard" -ge "$want" ] || { echo "conn_memory.sh: $want descriptors needed, $hard allowed" >&2; exit 1; }
ulimit -n "$want"

work=$(mktemp -d)
chmod 755 "$work"  # nginx workers run as another user when started by root
box=""
nginx_pid=""
cleanup() {
  [ -n "$box" ] && kill -TERM "$box" 2>/dev/null && wait "$box" 2>/dev/null
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# A host in an appliance of its own; sets port and pid (the host's process).
start_host() {
  rm -f "$work/info"
  "$sandbox" --listen 127.0.0.1:0 --info "$work/info" --hosts-file "$build/network/internet_hosts" -- \
    "$build/host/quor-webapi" --modules "$build/network" \
    --max-connections $((max + 64)) --per-ip-connections $((max + 64)) --header-timeout 600 --timeout 600 \
    >"$work/host.log" 2>&1 &
  box=$!
  "$sandbox" await "$work/info" "$box" || { cat "$work/host.log" >&2; exit 1; }
  port=$("$sandbox" info "$work/info" port)
  local init
  init=$("$sandbox" info "$work/info" pid)
  pid=$("$top/bench/host_pid.py" "$init" || true)
  [ -n "$pid" ] || { echo "conn_memory.sh: the host process was not found" >&2; exit 1; }
}
stop_host() {
  kill -TERM "$box" 2>/dev/null && wait "$box" 2>/dev/null || true
  box=""
}

# Holds COUNT connections of one way to PORT and prints the RSS of PIDS
# (summed) idle and with them, and kB per connection.
measure() {  # LABEL WAY COUNT PORT PID...
  python3 - "$@" <<'PY'
import os, socket, sys, time
label, way, count, port = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
pids = sys.argv[5:]
GET = b"GET /webapi/entry.cgi?api=QUOR.Core.Network&version=1&method=get HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
def rss():
    total = 0
    for pid in pids:
        for line in open(f"/proc/{pid}/status"):
            if line.startswith("VmRSS:"):
                total += int(line.split()[1])
    return total
def answer(s):
    data = b""
    while b'"success":true' not in data:
        chunk = s.recv(65536)
        if not chunk:
            sys.exit(f"conn_memory.sh: {label}: the connection closed before an answer")
        data += chunk
ways = {
    "silent": lambda s: None,
    "headers begun": lambda s: s.sendall(GET[:40]),
    "kept alive after an answer": lambda s: (s.sendall(GET), answer(s)),
}
# A first request of this way, so that what is measured is the connections.
with socket.create_connection(("127.0.0.1", port)) as s:
    s.sendall(GET)
    answer(s)
time.sleep(0.5)
idle = rss()
held = []
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    ways[way](s)
    held.append(s)
time.sleep(1 + count / 5000)  # every one taken in by the server
with_them = rss()
print(f"{label:8} {way:28} {count:6} {idle:9} kB {with_them:9} kB {(with_them - idle) / count:8.2f}")
for s in held:
    s.close()
PY
}

echo "server   connections waiting           count   RSS idle    RSS with   kB each"
for count in $counts; do
  for way in "silent" "headers begun" "kept alive after an answer"; do
    start_host
    measure host "$way" "$count" "$port" "$pid"
    stop_host
  done
done

# nginx serving the same answer, its master and workers counted together.
mkdir -p "$work/nginx/html" "$work/nginx/logs"
printf '{"success":true}' >"$work/nginx/html/get"  # the memory of a connection, not of an answer
nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes 2;
worker_rlimit_nofile $want;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections $((max + 64)); }
http {
  access_log off;
  keepalive_timeout 600s;
  keepalive_requests 100000;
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
for count in $counts; do
  nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/logs/error.log" -g 'daemon off;' &
  nginx_pid=$!
  for _ in $(seq 50); do curl -sf -o /dev/null "http://127.0.0.1:$nginx_port/webapi/entry.cgi" && break; sleep 0.1; done
  measure nginx "kept alive after an answer" "$count" "$nginx_port" "$nginx_pid" $(ps -o pid= --ppid "$nginx_pid")
  kill "$nginx_pid" && wait "$nginx_pid" 2>/dev/null || true
  nginx_pid=""
done
