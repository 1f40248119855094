#!/usr/bin/env bash
# Installs what is missing, builds and runs every test.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}

"$top/tools/install-deps.sh"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)"

# Sanitizer build, memcheck, short fuzz runs and fault tests.
if [ -x "$top/tools/run-robustness.sh" ] && [ "${QUICK:-0}" != 1 ]; then
  "$top/tools/run-robustness.sh"
fi
