#!/usr/bin/env bash
# Memory per waiting connection: the host serving the module in a throwaway
# appliance, its resident memory read before and while COUNT connections
# (default 1000) wait in each of three ways: silent since the connect, a
# header block begun and not finished, kept alive idle after one answer.
# Prints kB per connection for each.
#   bench/conn_memory.sh          (BUILD_DIR defaults to build-bench)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build-bench}
count=${COUNT:-1000}
sandbox=$top/appliance/sandbox/sandbox

"$sandbox" check >/dev/null
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(( $(nproc) < 8 ? $(nproc) : 8 ))" --target quor-webapi webapi-Network quor-platform >/dev/null

work=$(mktemp -d)
box=""
cleanup() {
  [ -n "$box" ] && kill -TERM "$box" 2>/dev/null && wait "$box" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

"$sandbox" --listen 127.0.0.1:0 --info "$work/info" --hosts-file "$build/network/internet_hosts" -- \
  "$build/host/quor-webapi" --modules "$build/network" \
  --max-connections $((count + 64)) --per-ip-connections $((count + 64)) --header-timeout 600 --timeout 600 \
  >"$work/host.log" 2>&1 &
box=$!
"$sandbox" await "$work/info" "$box" || { cat "$work/host.log" >&2; exit 1; }

python3 - "$(sed -n 's/^port=//p' "$work/info")" "$(sed -n 's/^pid=//p' "$work/info")" "$count" <<'PY'
import os, socket, sys, time
port, init, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
GET = b"GET /webapi/entry.cgi?api=QUOR.Core.Network&version=1&method=get HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"

def host_pid():
    kids, names = {}, {}
    for p in filter(str.isdigit, os.listdir("/proc")):
        try:
            stat = open(f"/proc/{p}/stat").read().rsplit(")", 1)[1].split()
            kids.setdefault(stat[1], []).append(p)
            names[p] = open(f"/proc/{p}/comm").read().strip()
        except OSError:
            pass
    todo = [init]
    while todo:
        p = todo.pop()
        if names.get(p) == "quor-webapi":
            return p
        todo += kids.get(p, [])
    sys.exit("conn_memory.sh: the host process was not found")

pid = host_pid()
def rss():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])

def answer(s):
    data = b""
    while b'"success":true' not in data:
        data += s.recv(65536)

ways = {
    "silent": lambda s: None,
    "headers begun": lambda s: s.sendall(GET[:40]),
    "kept alive after an answer": lambda s: (s.sendall(GET), answer(s)),
}
# A first request of each kind, so that what is measured is the connections.
for way in ways.values():
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(GET)
        answer(s)
print(f"{'connections waiting':28} {'count':>6} {'RSS before':>11} {'RSS with':>10} {'kB each':>8}")
for name, way in ways.items():
    time.sleep(0.5)
    before = rss()
    held = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port))
        way(s)
        held.append(s)
    time.sleep(1)  # every one taken in by the host
    with_them = rss()
    print(f"{name:28} {count:6} {before:9} kB {with_them:7} kB {(with_them - before) / count:8.1f}")
    for s in held:
        s.close()
PY
