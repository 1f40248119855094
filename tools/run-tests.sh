#!/usr/bin/env bash
# Installs what is missing, builds and runs every test.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}

"$top/tools/install-deps.sh"
# Line tables only (-g1): backtraces keep their files and lines, and the
# tree builds in three quarters of the time that full debug information takes.
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" >/dev/null
cmake --build "$build" -j"$(nproc)"
# The system test needs the packages; it runs after they are built (every
# entry labelled system or system-more is left out here).
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" -LE '^system'

[ "${QUICK:-0}" = 1 ] && exit 0

# The Debian packages: built from the tree, checked by lintian, unpacked into
# a throwaway folder and run from there against a sandboxed appliance.
printf '\n== Debian packages (%s)\n' "$(date +%T)"
OUT_DIR=$top/build-deb "$top/tools/build-deb.sh"
# The other supported release's, built in a root of that release, for its
# system test.
own=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
for release in bookworm trixie; do
  [ "$release" = "$own" ] || "$top/tools/build-deb.sh" --release "$release"
done
python3 "$top/tests/install/install_test.py" --debs "$top/build-deb" \
  --sandbox "$top/appliance/sandbox/sandbox" --hosts-file "$build/network/internet_hosts" \
  --example "$top/examples/hello-module"
# The armhf packages: their development package installs beside this
# machine's own, so a module cross-builds against it (unpacked, as above)
# and loads in their host under qemu-arm.
OUT_DIR=$top/build-deb-armhf "$top/tools/build-deb.sh" --arch armhf
python3 "$top/tests/install/install_test.py" --debs "$top/build-deb-armhf" \
  --sandbox "$top/appliance/sandbox/sandbox" --hosts-file "$build/network/internet_hosts" \
  --example "$top/examples/hello-module" --cxx arm-linux-gnueabihf-g++ \
  --toolchain-file "$top/cmake/armhf-linux-gnueabihf.cmake" --emulator "qemu-arm -L /" \
  LayoutTest PackageTest ModuleAuthorTest

# The packages on stock Debian machines booted under systemd, with a real
# DHCP client and server, per release and network stack
# (tests/system/README.md); the machines boot side by side.
printf '\n== system test (%s)\n' "$(date +%T)"
ctest --test-dir "$build" --output-on-failure -L '^system$' -j3

# Sanitizer build, memcheck, short fuzz runs and fault tests.
"$top/tools/run-robustness.sh"

# The 32-bit ARM build, every test under emulation.
printf '\n== armhf build and tests under emulation (%s)\n' "$(date +%T)"
"$top/tools/run-armhf.sh"
