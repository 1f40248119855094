#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the appliance need,
# asking apt only for what is missing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libjsoncpp-dev libmicrohttpd-dev libmnl-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  iputils-ping iproute2 util-linux procps curl python3
  clang libclang-rt-dev valgrind wrk nginx-light hyperfine slowhttptest strace
  libsystemd-dev systemd debhelper dpkg-dev lintian devscripts man-db
  libgnutls28-dev gnutls-bin openssl
  libpam0g-dev libpam-wrapper libnss-wrapper
  chromium
  debootstrap systemd-container dnsmasq-base iputils-arping
  ansible-core python3-jsonschema
)
# systemd's pkg-config file (where the units install) is systemd-dev's from
# trixie on, systemd's own before.
[ "$(. /etc/os-release && echo "${VERSION_CODENAME:-}")" = bookworm ] || packages+=(systemd-dev)
# The browser tests' Playwright comes from npm, at a release that runs on
# every supported release's own nodejs (bookworm's is 18). Debian's npm
# conflicts with a node and npm installed from elsewhere, so it is asked for
# only when there is no npm at all.
command -v npm >/dev/null || packages+=(nodejs npm)
# The 32-bit ARM appliance (tools/run-armhf.sh): the cross compiler, qemu-arm
# and the armhf builds of the libraries, through Debian multiarch.
packages+=(crossbuild-essential-armhf qemu-user)
for p in libjsoncpp-dev libmicrohttpd-dev libmnl-dev libsystemd-dev libgnutls28-dev libpam0g-dev libgtest-dev libgmock-dev libbenchmark-dev; do
  packages+=("$p:armhf")
done
# The sign-in tests' PAM stack, its modules and accounts, which the ARM
# programs load.
packages+=(libpam-wrapper:armhf libnss-wrapper:armhf libpam-modules:armhf)
# The 32-bit ARM system (tools/run-armhf-system.sh): its root made by
# debootstrap, its initramfs from the static ARM busybox, booted under
# qemu-system-arm.
packages+=(qemu-system-arm debootstrap busybox-static:armhf e2fsprogs cpio file)
# The packages' checks: the platform library's ABI against its baseline
# (abidiff), the logrotate file (install tests).
packages+=(abigail-tools logrotate)
# The fail2ban filter's check against real access lines (fail2ban-regex).
packages+=(fail2ban)
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
if [ "$(dpkg --print-architecture)" != armhf ] && ! dpkg --print-foreign-architectures | grep -qx armhf; then
  echo "Adding the armhf architecture" >&2
  $sudo dpkg --add-architecture armhf
fi
echo "Installing: ${missing[*]}" >&2
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
