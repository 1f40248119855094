# Sourced by the appliance's network programs: the one policy routing of
# the appliance, made from three modes and the kernel's own state.
#
# Modes (files under the root, "yes"/"no" and "started"/"stopped"):
#   var/lib/quor/netd/multi_gateway      IPv4 multiple gateways
#   var/lib/quor/netd/multi_gateway_v6   IPv6 multiple gateways
#   var/lib/quor/policy_routing.state    the ARP-ignore switch's policy routing (IPv4)
#
# What is in force (routing_apply), per family whose rules are wanted (IPv4
# when multiple gateways or the policy routing are on, IPv6 when its
# multiple gateways are), for every interface but lo:
#   table 10000+IFINDEX  the interface's routes of the main table but its
#                        default routes, and with multiple gateways on for
#                        that family its gateway: "default via GW dev IF"
#   rule pref 31000      "from ADDR lookup 10000+IFINDEX" for each global
#                        address of the interface
# So a reply from an interface's address leaves through that interface (to
# its own neighbours), and with multiple gateways through its own gateway;
# whatever the table lacks falls through to the main table. A family whose
# rules are not wanted has no rule at pref 31000 and empty tables. The
# gateway of an interface is its lowest default route in the main table,
# else the one its last DHCP lease named (var/run/quor/gateways/IF.FAMILY,
# from "quorrouting lease", else the DHCP client's lease file): a second
# interface's lease rarely gets its default route into the main table,
# which holds one per metric.
#
# Rules of other preferences and other tables are never touched; the kernel
# removes the routes of an interface that goes, routing_apply its rules.
#
# The guard: the kernel is changed only on an installed appliance (root /)
# or in a network namespace other than the machine's (QUOR_HOST_NET_NS,
# else that of PID 1): a test root on a build machine changes no routing.
# No name the kernel, a lease or a file gives is ever a pattern.
set -f
routing_root=${QUOR_ROOT:-/}; routing_root=${routing_root%/}
routing_netd=$routing_root/var/lib/quor/netd
routing_policy=$routing_root/var/lib/quor/policy_routing.state
routing_gateways=$routing_root/var/run/quor/gateways
routing_log=$routing_root/var/log/quor/routing.log
ROUTING_PREF=31000
ROUTING_TABLE_BASE=10000
# The watcher's marker, a route of the one table no interface has: its
# notification shows that the watcher's monitor listens.
ROUTING_MARKER=127.255.255.254/32

routing_live() {
  [ -z "$routing_root" ] && return 0
  _own=$(readlink /proc/self/ns/net 2>/dev/null) || return 1
  _host=${QUOR_HOST_NET_NS:-$(readlink /proc/1/ns/net 2>/dev/null)}
  [ -n "$_own" ] && [ -n "$_host" ] && [ "$_own" != "$_host" ]
}

# routing_log_line TEXT: to the log file and standard error.
routing_log_line() {
  mkdir -p "${routing_log%/*}" 2>/dev/null
  printf '%s %s\n' "$(date -u +%Y-%m-%dT%H:%M:%SZ)" "$*" >>"$routing_log" 2>/dev/null
  echo "${0##*/}: $*" >&2
}

# routing_ipv4 TEXT: status 0 when TEXT is a dotted IPv4 address, four
# numbers of 0 to 255 without leading zeros.
routing_ipv4() {
  case $1 in
    *[!0-9.]* | .* | *. | *..*) return 1 ;;
  esac
  _old_ifs=$IFS; IFS=.
  # shellcheck disable=SC2086  # split at the dots, on purpose
  set -- $1
  IFS=$_old_ifs
  [ $# -eq 4 ] || return 1
  for _n in "$@"; do
    case $_n in 0 | [1-9] | [1-9][0-9] | 1[0-9][0-9] | 2[0-4][0-9] | 25[0-5]) ;; *) return 1 ;; esac
  done
}

# routing_mode FILE ON: status 0 when FILE holds ON.
routing_mode() {
  [ "$(cat "$1" 2>/dev/null)" = "$2" ]
}

# Holds the routing lock on descriptor 7 until the caller's shell ends.
routing_lock() {
  mkdir -p "$routing_root/var/lock/quor" || return 1
  exec 7>>"$routing_root/var/lock/quor/routing.lock" || return 1
  flock 7
}

# _routing_read ARG...: what "ip ARG..." shows. A dump that a change cut
# short fails; it is read again, and after five failures the caller knows
# (status 1) and changes nothing on the strength of it.
_routing_read() {
  for _try in 1 2 3 4 5; do
    if _out=$(ip "$@" 2>/dev/null); then
      [ -z "$_out" ] || printf '%s\n' "$_out"
      return 0
    fi
  done
  return 1
}

# _routing_links: "IFINDEX NAME" of every link but lo.
_routing_links() {
  _links=$(_routing_read -o link show) || return 1
  echo "$_links" | awk -F': ' 'NF { n = $2; sub(/@.*/, "", n); if (n != "lo") print $1, n }'
}

# _routing_gateway FAMILY IF: the interface's gateway, or nothing; status 1
# when the main table could not be read.
_routing_gateway() {
  _defaults=$(_routing_read -"$1" route show table main default dev "$2") || return 1
  gw=$(echo "$_defaults" | awk '$1 == "default" && $2 == "via" { print $3; exit }')
  if [ -z "$gw" ] && [ -f "$routing_gateways/$2.v$1" ]; then
    gw=$(awk 'NF { print $1; exit }' "$routing_gateways/$2.v$1")
  fi
  # A lease taken before the hook was there: its client's lease file.
  leases=$routing_root/var/lib/dhcp/dhclient.$2.leases
  if [ -z "$gw" ] && [ "$1" = 4 ] && [ -f "$leases" ]; then
    gw=$(awk '$1 == "option" && $2 == "routers" { sub(/;$/, "", $3); sub(/,.*/, "", $3); r = $3 } END { print r }' "$leases")
    # A file, not the kernel: only an address is taken from it.
    routing_ipv4 "$gw" || gw=
  fi
  [ -z "$gw" ] || echo "$gw"
}

# _routing_family FAMILY RULES DEFAULT: brings one family to what the modes
# say (RULES, DEFAULT: 1 or 0). Status 1 when a change failed.
_routing_family() {
  f=$1 rules=$2 with_default=$3 failed=0
  wanted=
  # What is read wrong is never undone: without a whole view, nothing is
  # removed.
  links=$(_routing_links) || return 1
  whole=1
  for link in $(echo "$links" | tr ' ' ':'); do
    idx=${link%%:*} dev=${link#*:}
    table=$((ROUTING_TABLE_BASE + idx))
    addrs=
    if [ "$rules" = 1 ]; then
      shown=$(_routing_read -"$f" -o addr show dev "$dev" scope global) || { whole=0; failed=1; continue; }
      addrs=$(echo "$shown" | awk 'NF { sub(/\/.*/, "", $4); print $4 }')
    fi
    if [ -n "$addrs" ]; then
      # The interface's own routes, then its gateway through them: none
      # while the link is down (the kernel took its routes away).
      shown=$(_routing_read -"$f" -o route show table main dev "$dev") || { whole=0; failed=1; continue; }
      routes=$(echo "$shown" | awk '
        $1 == "default" || $1 ~ /^(ff00|fe80)::/ || $1 == "multicast" || NF == 0 { next }
        { via = ""; for (i = 2; i < NF; i++) if ($i == "via") via = $(i + 1); print $1, via }')
      keep=" "
      while read -r dst via; do
        [ -n "$dst" ] || continue
        if [ -n "$via" ]; then
          ip -"$f" route replace "$dst" via "$via" dev "$dev" table "$table" || failed=1
        elif [ "$f" = 4 ]; then
          ip -4 route replace "$dst" dev "$dev" scope link table "$table" || failed=1
        else
          ip -6 route replace "$dst" dev "$dev" table "$table" || failed=1
        fi
        keep="$keep$dst "
      done <<EOF
$routes
EOF
      if [ "$f" = 6 ] && [ -n "$routes" ]; then
        # A link-local gateway (a router's advertisement) is reached through
        # the interface's own link-local route.
        ip -6 route replace fe80::/64 dev "$dev" table "$table" || failed=1
        keep="${keep}fe80::/64 "
      fi
      gw=
      if [ "$with_default" = 1 ] && [ -n "$routes" ]; then
        gw=$(_routing_gateway "$f" "$dev") || { whole=0; failed=1; continue; }
      fi
      if [ -n "$gw" ]; then
        ip -"$f" route replace default via "$gw" dev "$dev" table "$table" || failed=1
        keep="${keep}default "
      fi
      for dst in $(ip -"$f" -o route show table "$table" 2>/dev/null | awk '{ print $1 }'); do
        case $keep in *" $dst "*) ;; *) ip -"$f" route del "$dst" dev "$dev" table "$table" || failed=1 ;; esac
      done
      for addr in $addrs; do
        wanted="$wanted $addr:$table"
      done
    elif [ -n "$(ip -"$f" -o route show table "$table" 2>/dev/null)" ]; then
      ip -"$f" route flush table "$table" || failed=1
    fi
  done
  # Rules last: a new one never points to a table still being filled, and
  # one on its way out points to an emptied table for a moment, which hands
  # its replies on to the main table as if it were gone. (IPv6 addresses
  # hold colons, so each pair is split at its last one.)
  current=" $(ip -"$f" rule show pref "$ROUTING_PREF" 2>/dev/null | awk '
    { for (i = 2; i < NF; i++) if ($i == "from") a = $(i + 1); else if ($i == "lookup") t = $(i + 1)
      printf "%s:%s ", a, t }') "
  for pair in $current; do
    [ "$whole" = 1 ] || break
    case "$wanted " in *" $pair "*) continue ;; esac
    ip -"$f" rule del pref "$ROUTING_PREF" from "${pair%:*}" lookup "${pair##*:}" || failed=1
  done
  for pair in $wanted; do
    case "$current" in *" $pair "*) continue ;; esac
    ip -"$f" rule add pref "$ROUTING_PREF" from "${pair%:*}" lookup "${pair##*:}" || failed=1
  done
  return $failed
}

# _routing_families RULES4 DEFAULT4 RULES6: both families brought to the
# modes (1 or 0 each; IPv6's default goes with its rules). Status 1 when a
# change failed.
_routing_families() {
  _status=0
  _routing_family 4 "$1" "$2" || _status=1
  if [ -e /proc/sys/net/ipv6 ]; then
    _routing_family 6 "$3" "$3" || _status=1
  fi
  return $_status
}

# routing_apply: the kernel brought to the modes, under the routing lock
# (taken by the caller). Status 1 when a change failed; on a build
# machine's own network nothing is changed and the status is 0.
routing_apply() {
  mg4=0 mg6=0 pr=0
  routing_mode "$routing_netd/multi_gateway" yes && mg4=1
  routing_mode "$routing_netd/multi_gateway_v6" yes && mg6=1
  routing_mode "$routing_policy" started && pr=1
  if ! routing_live; then
    routing_log_line "not applied: this is the machine's own network, not an appliance's (multi_gateway=$mg4 multi_gateway_v6=$mg6 policy_routing=$pr)"
    return 0
  fi
  rules4=0
  [ $mg4 = 1 ] || [ $pr = 1 ] && rules4=1
  _routing_families $rules4 $mg4 $mg6
}

# routing_clear: every rule and table of the routing taken away whatever the
# modes say (they stay as they are), under the routing lock (taken by the
# caller): what a removed package leaves. Status as routing_apply's.
routing_clear() {
  if ! routing_live; then
    routing_log_line "not cleared: this is the machine's own network, not an appliance's"
    return 0
  fi
  ip -4 route del blackhole "$ROUTING_MARKER" table "$ROUTING_TABLE_BASE" 2>/dev/null
  _routing_families 0 0 0
}
