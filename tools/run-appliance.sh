#!/usr/bin/env bash
# Installs what is missing, builds, and serves the network module from a
# throwaway sandboxed appliance until Ctrl-C. Arguments go to the sandbox
# launcher (appliance/sandbox/sandbox --help), e.g. --listen 127.0.0.1:0 for
# a free port, --no-internet, --hostname NAME.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
sandbox=$top/appliance/sandbox/sandbox

"$top/tools/install-deps.sh"
# Line tables only (-g1): backtraces keep their files and lines, and the
# tree builds in three quarters of the time that full debug information takes.
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" >/dev/null
# The build speaks only when it fails, so that the page's address comes first.
log=$(mktemp "${TMPDIR:-/tmp}/quor-appliance-build.XXXXXX")
if ! cmake --build "$build" -j"$(nproc)" --target quor-webapi webapi-Network quor-platform >"$log" 2>&1; then
  cat "$log" >&2
  rm -f "$log"
  exit 1
fi
rm -f "$log"

"$sandbox" check >/dev/null || {
  echo "run-appliance: this machine cannot make network namespaces (run as root, or allow unprivileged user namespaces)" >&2
  exit 1
}

listen=(--listen 127.0.0.1:8080)
for a in "$@"; do
  case $a in --listen|--listen=*|--no-listen) listen=() ;; esac
done

info=$(mktemp "${TMPDIR:-/tmp}/quor-appliance-info.XXXXXX")
rm -f "$info"
# What the sandbox and the host say goes through a pipe that is read only
# once the page's address has been printed, so that the address comes first.
said=$(mktemp -d "${TMPDIR:-/tmp}/quor-appliance-log.XXXXXX")
trap 'rm -f "$info"; rm -rf "$said"' EXIT
mkfifo "$said/pipe"
exec 3<>"$said/pipe"  # holds the pipe open, so that neither side waits for the other

# Ctrl-C reaches the host inside directly; the subshell undoes the SIGINT
# ignore a background job would otherwise start with.
(trap - INT QUIT
 exec "$sandbox" "${listen[@]}" --hosts-file "$build/network/internet_hosts" --info "$info" "$@" \
   -- "$build/host/quor-webapi" --modules "$build/network") 2>"$said/pipe" 3>&- &
child=$!
trap 'kill -TERM "$child" 2>/dev/null || true' TERM HUP
trap : INT

reader=
if ! "$sandbox" await "$info" "$child"; then
  # Its own words first: they say why. They end with the appliance.
  exec 3>&-
  cat "$said/pipe" >&2
  echo "run-appliance: the appliance did not come up (is the port taken? --listen 127.0.0.1:0 picks a free one)" >&2
else
  pid=$("$sandbox" info "$info" pid)
  address=$("$sandbox" info "$info" address)
  port=$("$sandbox" info "$info" port)
  if [ -n "$port" ]; then
    url="http://$address:$port/webapi/entry.cgi"
    api="api=QUOR.Core.Network&version=1"
    cat <<EOF
The appliance's network settings page: http://$address:$port/ (Ctrl-C stops it)

Its web API, from a shell:
  curl '$url?$api&method=get'
  curl '$url' -d '$api&method=set&server_name=box2&dns_manual=true&dns_primary=192.0.2.53'
  curl '$url?$api&method=test_internet'

A shell inside the appliance:   $sandbox exec $pid
A DHCP renewal inside it:       $sandbox renew $pid [SERVER...]

EOF
  fi
  # Ends when the last process of the appliance closes the pipe.
  cat "$said/pipe" >&2 3>&- &
  reader=$!
  exec 3>&-
fi

status=0
while :; do
  wait "$child" && status=0 || status=$?
  kill -0 "$child" 2>/dev/null || break
done
[ -z "$reader" ] || wait "$reader" || true
exit "$status"
