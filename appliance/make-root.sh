#!/bin/sh
# Makes a fresh appliance root at DEST from the template in root/: factory
# configuration, the task list, the hooks and the stand-in programs, plus
# the empty state folders the layer writes into. DEST must not exist or be
# an empty folder. Use it as QUOR_ROOT=DEST.
set -eu
[ $# -eq 1 ] || { echo "usage: make-root.sh DEST" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
dest=$1
if [ -e "$dest" ]; then
  [ -d "$dest" ] || { echo "make-root.sh: $dest is not a folder" >&2; exit 1; }
  [ -z "$(ls -A "$dest")" ] || { echo "make-root.sh: $dest is not empty" >&2; exit 1; }
fi
mkdir -p "$dest"
cp -R "$here/root/." "$dest/"
mkdir -p "$dest/var/lock/quor" "$dest/var/log/quor" "$dest/var/run/quor" \
         "$dest/var/lib/quor/dhcp" "$dest/var/lib/quor/netd"
chmod 0755 "$dest/usr/quor/sbin/"* "$dest/usr/libexec/net/"* \
           "$dest/usr/quor/quorha/etc.defaults/rc.ha" "$dest/usr/quor/hooks/"*.d/*
