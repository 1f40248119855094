#!/usr/bin/env bash
# The 32-bit ARM appliance as a whole system under qemu-system-arm: the
# system test, then the armhf build's suites, on Debian's armhf kernel
# (tests/system/armhf/armhf_system.py says how, and what it reads).
#   tools/run-armhf-system.sh [--release bookworm] [CTEST ARGUMENT...]
# The machine is trixie's (a 64-bit time_t in every armhf library) unless
# --release names bookworm. The other arguments go to ctest on the machine
# (-R, -V, ...).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/tools/install-deps.sh"
exec python3 -B "$top/tests/system/armhf/armhf_system.py" "$@"
