# Sourced by the bench scripts that run the host in a throwaway appliance.
# Needs: top, sandbox, work, cores, connections, boxes (the appliances
# started, for the caller's cleanup).

# The host of BUILD on CORES, in an appliance of its own; sets host_pid and
# host_port. With "tls", HTTPS with the bench's certificate.
start_host() {  # NAME BUILD [tls]
  local name=$1 dir=$2 init box tls=()
  [ "${3:-}" = tls ] && tls=(--tls-cert "$work/cert.pem" --tls-key "$work/key.pem")
  rm -f "$work/info.$name"
  taskset -c "$cores" "$sandbox" --listen 127.0.0.1:0 --info "$work/info.$name" --hosts-file "$dir/network/internet_hosts" -- \
    "$dir/host/quor-webapi" --modules "$dir/network" "${tls[@]}" \
    --max-connections $((2 * connections + 64)) --per-ip-connections $((2 * connections + 64)) \
    --header-timeout 3600 --timeout 3600 >"$work/$name.log" 2>&1 &
  box=$!
  boxes="$boxes $box"
  "$sandbox" await "$work/info.$name" "$box" || { cat "$work/$name.log" >&2; exit 1; }
  host_port=$("$sandbox" info "$work/info.$name" port)
  init=$("$sandbox" info "$work/info.$name" pid)
  host_pid=$("$top/bench/host_pid.py" "$init" || true)
  [ -n "$host_pid" ] || { echo "$(basename "$0"): the host process was not found" >&2; exit 1; }
}
stop_hosts() {
  for b in $boxes; do kill -TERM "$b" 2>/dev/null && wait "$b" 2>/dev/null || true; done
  boxes=""
}

await_url() {  # URL
  for _ in $(seq 100); do curl -skf -o /dev/null "$1" && return 0; sleep 0.1; done
  echo "$(basename "$0"): $1 does not answer" >&2
  exit 1
}

