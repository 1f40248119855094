#!/usr/bin/env bash
# Cross-builds the whole tree for the 32-bit ARM appliance (Debian armhf) and
# runs every test under qemu-arm. Arguments go to ctest (-R, -V, ...).
#
# ARM programs that start other ARM programs (the host tests that start
# quor-webapi, the end-to-end and fault tests, every program run through the
# platform, whose keeper is an ARM program) need a binfmt_misc handler for
# ARM. It is registered only in a user and mount namespace of this run, never
# for the machine; where the kernel cannot give one, those tests are skipped
# with the reason, and the rest still run.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${ARMHF_BUILD_DIR:-$top/build-armhf}
jobs=$(nproc)

"$top/tools/install-deps.sh"
# Optimised as the ordinary build, without its debug information, which
# costs a fifth of the compile time here.
cmake -S "$top" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/armhf-linux-gnueabihf.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" >/dev/null
cmake --build "$build" -j"$jobs"
# tools/run-armhf-system.sh builds here and runs the tests on an ARM kernel.
[ "${ARMHF_BUILD_ONLY:-0}" = 1 ] && exit 0

# None: every test runs under qemu-arm.
excluded='^$'
# The tests that start ARM programs themselves: the host, and every program
# run, whose keeper is an ARM program of its own.
starts_arm='^(host\.(CallCommandTest|StartupTest|SocketActivationTest)\.|e2e\.|fault\.(catalogue|concurrent_set|flood|programs|slow_headers)$'
starts_arm+='|appliance\.(Exec|FileRewrite|Hooks|HighAvailability|StandIns)\.|appliance\.(kernel|view)\.)'

# For the ARM programs started through binfmt_misc, as the toolchain file
# gives it to those that ctest starts: the prefix "/" keeps qemu-arm from a
# path lookup under a lock that a forked child can inherit held, and hang.
export QEMU_LD_PREFIX=/
# qemu-user keeps its translated code in trees whose nodes come from glib's
# slice allocator, whose locks nothing takes across fork: a program forking
# while another of its threads translates code left the child hung on that
# lock before exec (seen in the fault tests on two cores). Through malloc,
# which the C library makes safe across fork, the child goes on.
export G_SLICE=always-malloc
qemu=$(command -v qemu-arm)
rule=":quor-qemu-arm:M::\\x7fELF\\x01\\x01\\x01\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x02\\x00\\x28\\x00"
rule+=":\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\x00\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xfe\\xff\\xff\\xff"
rule+=":$qemu:F"  # F: qemu is opened now, so it runs in every mount namespace below

# Runs a command with the handler registered in a fresh binfmt_misc instance,
# which the kernel gives a new user namespace (Linux 6.7 and later).
with_arm_handler() {
  unshare --user --map-root-user --mount -- bash -c '
    mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc &&
      printf "%s" "$0" >/proc/sys/fs/binfmt_misc/register && exec "$@"' "$rule" "$@"
}

tests=(ctest --test-dir "$build" --output-on-failure -j"$jobs" --timeout 300)
if reason=$(with_arm_handler true 2>&1); then
  with_arm_handler "${tests[@]}" -E "$excluded" "$@"
else
  echo "armhf: no private binfmt_misc handler for ARM programs (${reason:-unshare failed});" \
    "skipping the tests that start ARM programs: $starts_arm" >&2
  "${tests[@]}" -E "$excluded|$starts_arm" "$@"
fi
