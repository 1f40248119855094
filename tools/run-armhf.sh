#!/usr/bin/env bash
# Cross-builds the whole tree for the 32-bit ARM appliance (Debian armhf) and
# runs every test under qemu-arm. Arguments go to ctest (-R, -V, ...).
#   tools/run-armhf.sh [--release CODENAME] [CTEST ARGUMENT...]
# A release other than this machine's builds, into build-armhf-CODENAME/,
# against that release's armhf libraries in its cross build root (the one
# tools/build-deb.sh --release CODENAME --arch armhf builds in), the tree
# bound at its own path. The tests run there too, but those that start ARM
# programs: the container has no binfmt_misc for their handler.
#
# ARM programs that start other ARM programs (the host tests that start
# quor-webapi, the end-to-end and fault tests, every program run through the
# platform, whose keeper is an ARM program) need a binfmt_misc handler for
# ARM. It is registered only in a user and mount namespace of this run, never
# for the machine; where the kernel cannot give one, those tests are skipped
# with the reason, and the rest still run.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
release=
if [ "${1:-}" = --release ]; then
  release=${2:?}
  shift 2
fi
own=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
[ "$release" != "$own" ] || release=
build=${ARMHF_BUILD_DIR:-$top/build-armhf${release:+-$release}}
jobs=$(nproc)

"$top/tools/install-deps.sh"
if [ -z "$release" ]; then
  inside() { "$@"; }
else
  root=$(python3 "$top/tests/system/stock_root.py" --suite "$release" --arch armhf --build "$top/debian/control")
  mkdir -p "$build"
  inside() {
    "$top/tools/in-build-root.sh" "$root" --bind="$top" --bind="$build" --chdir="$top" \
      --setenv=PYTHONDONTWRITEBYTECODE=1 ${G_SLICE:+--setenv=G_SLICE="$G_SLICE"} -- "$@"
  }
fi
# Optimised as the ordinary build, without its debug information, which
# costs a fifth of the compile time here.
inside cmake -S "$top" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/armhf-linux-gnueabihf.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" >/dev/null
inside cmake --build "$build" -j"$jobs"
# tools/run-armhf-system.sh builds here and runs the tests on an ARM kernel.
[ "${ARMHF_BUILD_ONLY:-0}" = 1 ] && exit 0

# None: every test runs under qemu-arm.
excluded='^$'
# The tests that start ARM programs themselves: the host, and every program
# run, whose keeper is an ARM program of its own.
starts_arm='^(host\.(CallCommandTest|StartupTest|SocketActivationTest)\.|e2e\.|fault\.(catalogue|concurrent_set|flood|programs|slow_headers)$'
starts_arm+='|appliance\.(Exec|FileRewrite|Hooks|HighAvailability|StandIns)\.|appliance\.(kernel|view)\.)'

# The handler for ARM programs, and what they need of qemu-arm, are
# tools/arm_binfmt.py's.
with_arm_handler=(inside python3 "$top/tools/arm_binfmt.py" "$(inside sh -c 'command -v qemu-arm')")
tests=(inside ctest --test-dir "$build" --output-on-failure -j"$jobs" --timeout 300)
if reason=$("${with_arm_handler[@]}" true 2>&1); then
  "${with_arm_handler[@]}" "${tests[@]:1}" -E "$excluded" "$@"
else
  echo "armhf: no private binfmt_misc handler for ARM programs (${reason:-unshare failed});" \
    "skipping the tests that start ARM programs: $starts_arm" >&2
  # The rest run through the toolchain file's emulator, which forks as
  # the handler's does (arm_binfmt.py says why).
  G_SLICE=always-malloc "${tests[@]}" -E "$excluded|$starts_arm" "$@"
fi
