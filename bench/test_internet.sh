#!/usr/bin/env bash
# Wall time of a successful "test_internet" inside a throwaway appliance,
# beside ping run by hand with the same arguments to the same two
# destinations (the name server, then the first public host), and beside an
# empty call of the host (its process start-up and module loading).
#   bench/test_internet.sh [RUNS]       (BUILD_DIR defaults to build-bench)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build-bench}
runs=${1:-10}

command -v hyperfine >/dev/null || { echo "test_internet.sh: hyperfine is missing (tools/install-deps.sh)" >&2; exit 1; }
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" --target quor-webapi webapi-Network quor-platform >/dev/null
"$top/appliance/sandbox/sandbox" check >/dev/null

first_host=$(head -n1 "$build/network/internet_hosts")
host="$build/host/quor-webapi --modules $build/network"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
# The unknown method fails inside the host after the modules are loaded:
# start-up without any platform call.
"$top/appliance/sandbox/sandbox" --no-listen --hosts-file "$build/network/internet_hosts" -- \
  hyperfine -N --style basic --warmup 1 --runs "$runs" --export-json "$out/result.json" \
    -n "test_internet" "$host call QUOR.Core.Network 1 test_internet" \
    -n "ping by hand" "sh -c 'ping 192.0.2.53 -c2 -W3 >/dev/null && ping $first_host -c2 -W3 >/dev/null'" \
    -n "host start-up" "$host call QUOR.Core.Network 1 no_such_method" \
    -i >"$out/hyperfine.log" 2>&1 || { cat "$out/hyperfine.log" >&2; exit 1; }
python3 - "$out/result.json" <<'PY'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
for name, x in r.items():
    codes = sorted(set(x["exit_codes"]))
    print(f"{name:14} mean {x['mean'] * 1000:8.1f} ms  sd {x['stddev'] * 1000:6.1f} ms  "
          f"median {x['median'] * 1000:8.1f} ms  exit {codes}")
if set(r["test_internet"]["exit_codes"]) != {0} or set(r["ping by hand"]["exit_codes"]) != {0}:
    sys.exit("test_internet.sh: a run did not reach the internet")
extra = r["test_internet"]["median"] - r["ping by hand"]["median"]
print(f"test_internet minus ping by hand (medians): {extra * 1000:.1f} ms; "
      f"host start-up alone: {r['host start-up']['median'] * 1000:.1f} ms")
PY
