#!/bin/sh
# Stand-in for the interface policy-routing script.
#   --webapi-start  policy routing on: per-interface source rules
#   --webapi-stop   policy routing off: those rules removed
#   --status        prints "started" or "stopped"
# The state is kept in var/lib/quor/policy_routing.state. Rules are really
# added ("ip rule add from ADDR table 100+N pref 30000+N", the interface's
# subnet and default route copied into that table) only when
# QUOR_POLICY_ROUTING_LIVE=1 and this process runs in a network namespace
# other than the host's (QUOR_HOST_NET_NS, as readlink /proc/self/ns/net
# showed it outside; default: that of PID 1). Otherwise only the state changes.
root=${QUOR_ROOT:-/}; root=${root%/}
. "$root/usr/quor/lib/rewrite.sh" || exit 1
state=$root/var/lib/quor/policy_routing.state
log=$root/var/log/quor/policy_routing.log

live() {
  [ "${QUOR_POLICY_ROUTING_LIVE:-0}" = 1 ] || return 1
  own=$(readlink /proc/self/ns/net 2>/dev/null) || return 1
  host=${QUOR_HOST_NET_NS:-$(readlink /proc/1/ns/net 2>/dev/null)}
  [ -n "$own" ] && [ -n "$host" ] && [ "$own" != "$host" ]
}

remove_rules() {
  ip -4 rule show | sed -n 's/^\(300[0-9][0-9]\):.*/\1/p' | while read -r pref; do
    ip -4 rule del pref "$pref" || return 1
  done
  n=0
  while [ $n -lt 100 ]; do ip -4 route flush table $((100 + n)) 2>/dev/null; n=$((n + 1)); done
  return 0
}

add_rules() {
  n=0
  ip -4 -o addr show scope global | while read -r _ ifname _ cidr _; do
    addr=${cidr%/*}
    table=$((100 + n)); pref=$((30000 + n))
    ip -4 rule add from "$addr" table "$table" pref "$pref" || return 1
    ip -4 route show table main dev "$ifname" scope link | while read -r net _; do
      ip -4 route replace "$net" dev "$ifname" table "$table" || return 1
    done
    gw=$(ip -4 route show table main default dev "$ifname" | sed -n 's/.* via \([0-9.]*\).*/\1/p' | head -n 1)
    [ -z "$gw" ] || ip -4 route replace default via "$gw" dev "$ifname" table "$table" || return 1
    n=$((n + 1))
  done
}

record() {
  mkdir -p "${state%/*}" "${log%/*}" || exit 1
  rewrite "$state" printf '%s\n' "$1" || exit 1
  printf '%s policy_routing %s live=%s\n' "$(date -u +%Y-%m-%dT%H:%M:%SZ)" "$1" "$2" >> "$log"
}

[ $# -eq 1 ] || { echo "usage: interface_policy_routing.sh --webapi-start|--webapi-stop|--status" >&2; exit 2; }
case $1 in
  --webapi-start)
    if live; then remove_rules && add_rules || exit 1; record started yes; else record started no; fi ;;
  --webapi-stop)
    if live; then remove_rules || exit 1; record stopped yes; else record stopped no; fi ;;
  --status) cat "$state" 2>/dev/null || echo stopped ;;
  *) echo "interface_policy_routing.sh: unknown option $1" >&2; exit 2 ;;
esac
