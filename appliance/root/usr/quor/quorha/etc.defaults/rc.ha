#!/bin/sh
# Stand-in for the high-availability service's control script.
#   update-etc-hosts  write the kernel's host name as the 127.0.1.1 line of etc/hosts
#   status            0 when var/run/quorha.pid names a live process, else 3
root=${QUOR_ROOT:-/}; root=${root%/}
. "$root/usr/quor/lib/rewrite.sh" || exit 1
[ $# -eq 1 ] || { echo "usage: rc.ha update-etc-hosts|status" >&2; exit 2; }
case $1 in
  update-etc-hosts)
    name=$(cat /proc/sys/kernel/hostname) || exit 1
    # As the platform's host-name service writes it: in place of the first
    # 127.0.1.1 line (later ones dropped), else at the end.
    hosts_line() {
      NAME=$name awk '
        /^127\.0\.1\.1([ \t]|$)/ { if (!done) print "127.0.1.1\t" ENVIRON["NAME"]; done = 1; next }
        { print }
        END { if (!done) print "127.0.1.1\t" ENVIRON["NAME"] }'
    }
    rewrite "$root/etc/hosts" hosts_line || exit 1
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
