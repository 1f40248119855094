#!/bin/sh
# The interface policy routing of the ARP-ignore switch: with it started, a
# reply from an interface's IPv4 address to its own neighbours leaves
# through that interface (usr/quor/lib/routing.sh; with several interfaces
# on one subnet the main table would send it through the first).
#   --webapi-start  policy routing on
#   --webapi-stop   policy routing off: its rules removed
#   --status        prints "started" or "stopped"
# The state is kept in var/lib/quor/policy_routing.state. A change that
# cannot be made leaves the state and the routing as they were, status 1.
root=${QUOR_ROOT:-/}; root=${root%/}
. "$root/usr/quor/lib/rewrite.sh" || exit 1
. "$root/usr/quor/lib/routing.sh" || exit 1
log=$root/var/log/quor/policy_routing.log

[ $# -eq 1 ] || { echo "usage: interface_policy_routing.sh --webapi-start|--webapi-stop|--status" >&2; exit 2; }
case $1 in
  --webapi-start) want=started ;;
  --webapi-stop) want=stopped ;;
  --status) cat "$routing_policy" 2>/dev/null || echo stopped; exit 0 ;;
  *) echo "interface_policy_routing.sh: unknown option $1" >&2; exit 2 ;;
esac
mkdir -p "${routing_policy%/*}" "${log%/*}" || exit 1
(
  routing_lock || exit 1
  old=$(cat "$routing_policy" 2>/dev/null || echo stopped)
  rewrite "$routing_policy" printf '%s\n' "$want" || exit 1
  if ! routing_apply; then
    rewrite "$routing_policy" printf '%s\n' "$old"
    routing_apply
    routing_log_line "$1 failed: policy routing stays $old"
    exit 1
  fi
) || exit 1
live=no
routing_live && live=yes
printf '%s policy_routing %s live=%s\n' "$(date -u +%Y-%m-%dT%H:%M:%SZ)" "$want" "$live" >> "$log"
