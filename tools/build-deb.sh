#!/usr/bin/env bash
# Builds the Debian packages quor-webapi, libquor-platform1 and
# quor-webapi-dev from this tree and checks them with lintian:
#   tools/build-deb.sh                 # for this machine, into build-deb/
#   tools/build-deb.sh --arch armhf    # cross-built, into build-deb-armhf/
# The tree is copied first (tracked and new files, no build folders), since
# dpkg-buildpackage writes its results next to the tree it builds and its
# work files into it. The tests are not run in the package build (nocheck)
# unless CHECK=1; tools/run-tests.sh runs them. LINTIAN=0 skips lintian.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
arch=
while [ $# -gt 0 ]; do
  case $1 in
    --arch) arch=${2:?}; shift 2 ;;
    *) echo "usage: [OUT_DIR=DIR] build-deb.sh [--arch ARCH]" >&2; exit 2 ;;
  esac
done
out=${OUT_DIR:-$top/build-deb${arch:+-$arch}}

# A cross build also needs that architecture's pkg-config wrapper.
"$top/tools/install-deps.sh" ${arch:+"pkgconf:$arch"}

rm -rf "$out"
mkdir -p "$out/src"
if git -C "$top" rev-parse --git-dir >/dev/null 2>&1; then
  git -C "$top" ls-files -z --cached --others --exclude-standard |
    (cd "$top" && xargs -0 tar cf - --no-recursion) | tar xf - -C "$out/src"
else
  tar cf - -C "$top" --exclude='./build*' . | tar xf - -C "$out/src"
fi

options=(-b -us -uc -j"$(nproc)")
profiles=
if [ "${CHECK:-0}" != 1 ]; then
  export DEB_BUILD_OPTIONS="nocheck ${DEB_BUILD_OPTIONS:-}"
  profiles=nocheck
fi
if [ -n "$arch" ]; then
  options+=(-a"$arch")
  profiles=cross${profiles:+,$profiles}
fi
[ -z "$profiles" ] || options+=(-P"$profiles")
# The platform library's ABI as built, kept beside the packages: a new
# baseline (debian/abi/ARCH.abi) is this file.
export QUOR_ABI_DUMP=$out/libquor-platform.so.1.${arch:-$(dpkg --print-architecture)}.abi
log=$out/build.log
# The source package too, from the clean copy, so that lintian checks the
# source side (debian/control, debian/tests) as well.
(cd "$out" && dpkg-source -b src) >"$out/source.log" 2>&1 || { cat "$out/source.log" >&2; exit 1; }
if ! (cd "$out/src" && dpkg-buildpackage "${options[@]}") >"$log" 2>&1; then
  tail -n 40 "$log" >&2
  echo "build-deb: dpkg-buildpackage failed; the whole log is $log" >&2
  exit 1
fi
rm -rf "$out/src"

if [ "${LINTIAN:-1}" != 0 ]; then
  # Every tag, to the pedantic ones, is fixed or overridden with its reason
  # (debian/*.lintian-overrides): any other fails, as does an unused override.
  lintian --fail-on error,warning,info,pedantic -I --pedantic --info "$out"/*.changes "$out"/*.dsc
fi
ls "$out"/*.deb
