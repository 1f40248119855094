#!/bin/sh
# Stand-in for the high-availability service's control script.
#   update-etc-hosts  write the kernel's host name as the 127.0.1.1 line of etc/hosts
#   status            0 when var/run/quorha.pid names a live process, else 3
root=${QUOR_ROOT:-/}; root=${root%/}
[ $# -eq 1 ] || { echo "usage: rc.ha update-etc-hosts|status" >&2; exit 2; }
case $1 in
  update-etc-hosts)
    name=$(cat /proc/sys/kernel/hostname) || exit 1
    hosts=$root/etc/hosts
    tmp=$root/etc/.hosts.$$
    { [ -f "$hosts" ] && grep -v '^127\.0\.1\.1[[:space:]]' "$hosts"; printf '127.0.1.1\t%s\n' "$name"; } > "$tmp" &&
      mv -f "$tmp" "$hosts" || { rm -f "$tmp"; exit 1; }
    mkdir -p "$root/var/log/quor" &&
      printf '%s rc.ha update-etc-hosts %s\n' "$(date -u +%Y-%m-%dT%H:%M:%SZ)" "$name" >> "$root/var/log/quor/rc.ha.log"
    ;;
  status)
    pid=$(cat "$root/var/run/quorha.pid" 2>/dev/null) || exit 3
    case $pid in ''|*[!0-9]*) exit 3 ;; esac
    kill -0 "$pid" 2>/dev/null || exit 3
    ;;
  *) echo "rc.ha: unknown command $1" >&2; exit 2 ;;
esac
