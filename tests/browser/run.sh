#!/bin/sh
# The browser tests as one ctest entry: installs the locked packages when
# they are missing or older than the lock file (Playwright's own browser
# download switched off: Debian's chromium is driven), then runs Playwright.
# Exits 77 (skipped) where this machine cannot make sandboxes.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
cd "$here"

"$QUOR_SANDBOX" check >/dev/null 2>&1 || {
  echo "skipped: this machine cannot make sandboxes ($QUOR_SANDBOX check)" >&2
  exit 77
}
command -v npm >/dev/null || { echo "npm not found (tools/install-deps.sh installs it)" >&2; exit 1; }

export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
exec node node_modules/@playwright/test/cli.js test "$@"
