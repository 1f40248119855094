#!/usr/bin/env bash
# Runs a command in a cached build root of another release
# (tests/system/stock_root.py --build), entered with systemd-nspawn,
# read-only under a throwaway overlay and without a network: nothing of this
# machine is in it but the folders the caller binds.
#   in-build-root.sh ROOT [SYSTEMD-NSPAWN OPTION...] -- COMMAND...
set -euo pipefail
root=${1:?}
shift
exec systemd-nspawn --quiet --register=no --keep-unit --private-network --volatile=overlay \
  --timezone=off --resolv-conf=off -D "$root" "$@"
