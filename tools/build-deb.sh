#!/usr/bin/env bash
# Builds the Debian packages quor-webapi, libquor-platform1 and
# quor-webapi-dev from this tree and checks them with lintian:
#   tools/build-deb.sh                 # for this machine, into build-deb/
#   tools/build-deb.sh --arch armhf    # cross-built, into build-deb-armhf/
#   tools/build-deb.sh --release trixie [--arch armhf]
#                                      # for that release, into build-deb-trixie[-armhf]/
# A release other than this machine's builds in a root of that release
# (tests/system/stock_root.py --build: made once with its build
# dependencies, cached; tools/in-build-root.sh enters it): the packages
# depend on that release's libraries.
# The tree is copied first (tracked and new files, no build folders), since
# dpkg-buildpackage writes its results next to the tree it builds and its
# work files into it. The tests are not run in the package build (nocheck)
# unless CHECK=1; tools/run-tests.sh runs them. LINTIAN=0 skips lintian.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
arch=
release=
while [ $# -gt 0 ]; do
  case $1 in
    --arch) arch=${2:?}; shift 2 ;;
    --release) release=${2:?}; shift 2 ;;
    *) echo "usage: [OUT_DIR=DIR] build-deb.sh [--release CODENAME] [--arch ARCH]" >&2; exit 2 ;;
  esac
done
own=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
[ "$release" != "$own" ] || release=
out=${OUT_DIR:-$top/build-deb${release:+-$release}${arch:+-$arch}}

if [ -z "$release" ]; then
  # A cross build also needs that architecture's pkg-config wrapper.
  "$top/tools/install-deps.sh" ${arch:+"pkgconf:$arch"}
  # inside DIR COMMAND...: runs COMMAND in the folder DIR of $out.
  inside() { (cd "$out/$1" && shift && "$@"); }
  at=$out  # $out as the build sees it
else
  "$top/tools/install-deps.sh"
  root=$(python3 "$top/tests/system/stock_root.py" --suite "$release" ${arch:+--arch "$arch"} \
    --build "$top/debian/control")
  inside() {
    local dir=$1; shift
    "$top/tools/in-build-root.sh" "$root" --bind="$out:/build" --chdir="/build/$dir" \
      ${DEB_BUILD_OPTIONS:+--setenv=DEB_BUILD_OPTIONS="$DEB_BUILD_OPTIONS"} \
      ${QUOR_ABI_DUMP:+--setenv=QUOR_ABI_DUMP="$QUOR_ABI_DUMP"} -- "$@"
  }
  at=/build
fi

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
export QUOR_ABI_DUMP=$at/libquor-platform.so.1.${arch:-$(dpkg --print-architecture)}.abi
log=$out/build.log
# The source package too, from the clean copy, so that lintian checks the
# source side (debian/control, debian/tests) as well.
inside . dpkg-source -b src >"$out/source.log" 2>&1 || { cat "$out/source.log" >&2; exit 1; }
if ! inside src dpkg-buildpackage "${options[@]}" >"$log" 2>&1; then
  tail -n 40 "$log" >&2
  echo "build-deb: dpkg-buildpackage failed; the whole log is $log" >&2
  exit 1
fi
rm -rf "$out/src"

if [ "${LINTIAN:-1}" != 0 ]; then
  # Every tag, to the pedantic ones, is fixed or overridden with its reason
  # (debian/*.lintian-overrides): any other fails, as does an unused override.
  # The release's own lintian, where the packages were built.
  checked=$(cd "$out" && echo ./*.changes ./*.dsc)
  # The overrides and Standards-Version are bookworm's, the oldest release
  # built for: a later lintian calls an override of a tag it dropped an
  # alien tag, and that Standards-Version out of date. Neither is a fault of
  # the packages there; every other tag still fails.
  later=()
  [ "${release:-$own}" = bookworm ] || later=(--suppress-tags alien-tag,out-of-date-standards-version)
  # shellcheck disable=SC2086 # the file names, one word each
  inside . lintian --fail-on error,warning,info,pedantic -I --pedantic --info "${later[@]}" $checked
fi
ls "$out"/*.deb
