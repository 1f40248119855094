#!/usr/bin/env bash
# The 32-bit ARM appliance as a whole system: Debian's armhf kernel and a
# bookworm armhf root booted under qemu-system-arm, systemd as PID 1, the
# armhf packages of this tree installed there, then the armhf build's ctest
# suites run on that kernel. Arguments go to ctest (-R, -V, ...).
#
#   QUOR_ARMHF_CACHE    where root images are kept (/var/cache/quor-armhf-system)
#   QUOR_ARMHF_MIRROR   the Debian mirror the root is made from (default: the
#                       bookworm source of this machine's apt sources)
#   QUOR_ARMHF_CPUS     the machine's processors (default: nproc, at most 4: with
#                       more, on a busy build machine, the kernel's stop_machine
#                       waits on processors whose threads are not running, and
#                       the watchdog reports soft lockups)
#   ARMHF_BUILD_DIR     the armhf build tree (build-armhf)
#   ARMHF_DEB_DIR       where the armhf packages are built (build-deb-armhf)
#
# The root is made on the build machine, not over the VM's network: the first
# stage of debootstrap natively, the second under qemu-user through a private
# binfmt_misc handler in a user namespace of its own. Images are keyed by what
# goes into them, so a changed package list makes a new one. The machine has no
# network but a tap device in a network namespace of this run, and talks to
# the build machine only through a shared channel folder.
set -euo pipefail
# The system test's modules are imported from the tree: no byte code there.
export PYTHONDONTWRITEBYTECODE=1
top=$(cd "$(dirname "$0")/.." && pwd)
here=$top/tests/system/armhf
build=${ARMHF_BUILD_DIR:-$top/build-armhf}
debs=${ARMHF_DEB_DIR:-$top/build-deb-armhf}
cache=${QUOR_ARMHF_CACHE:-/var/cache/quor-armhf-system}
cpus=${QUOR_ARMHF_CPUS:-$(($(nproc) < 4 ? $(nproc) : 4))}
suite=bookworm
kernel_package=linux-image-armmp-lpae:armhf
# What the installed service and the test suites need on the machine; the
# package's own dependencies are here too, since the machine installs it
# without a network.
packages=(systemd systemd-sysv dbus udev kmod iproute2 iputils-ping procps curl
  python3 cmake libjsoncpp25 libmicrohttpd12 libsystemd0 libmnl0
  isc-dhcp-client ifupdown slowhttptest openssl gnutls-bin python3-jsonschema)

say() { printf '\n== %s (%s)\n' "$*" "$(date +%T)"; }
seconds_since() { echo $(($(date +%s) - $1)); }

"$top/tools/install-deps.sh"

# The bookworm source of apt's lists, one-line or deb822.
mirror() {
  local f url
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    case $f in
      *.list)
        url=$(awk -v suite="$suite" '$1 == "deb" {
          i = 2; if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
          if ($(i + 1) == suite) { print $i; exit } }' "$f") ;;
      *.sources)
        url=$(awk -v suite="$suite" '
          function stanza() {
            if (!found && enabled && types ~ /[ \t]deb([ \t]|$)/ && (suites " ") ~ ("[ \t]" suite "[ \t]") && uri != "") {
              print uri; found = 1; exit
            }
            types = suites = uri = ""; enabled = 1
          }
          BEGIN { enabled = 1 }
          /^[ \t]*$/ { stanza(); next }
          /^Types:/ { types = $0 }
          /^URIs:/ { uri = $2 }
          /^Suites:/ { suites = $0 }
          /^Enabled:[ \t]*no/ { enabled = 0 }
          END { stanza() }' "$f") ;;
    esac
    [ -z "$url" ] || { echo "$url"; return; }
  done
}

# qemu-arm for the second stage, statically linked since it runs inside the
# root being made; unpacked here rather than installed, as the package would
# register its handlers for the whole machine.
qemu_user_static() {
  local dir=$cache/qemu-user-static
  if [ ! -x "$dir/usr/bin/qemu-arm-static" ]; then
    mkdir -p "$dir.part" && (cd "$dir.part" && apt-get download -q qemu-user-static >/dev/null 2>&1)
    dpkg -x "$dir.part"/qemu-user-static_*.deb "$dir.part/x"
    rm -rf "$dir" && mv "$dir.part/x" "$dir" && rm -rf "$dir.part"
  fi
  echo "$dir/usr/bin/qemu-arm-static"
}

# Runs a command as root in new user, mount, PID and network namespaces whose
# user IDs map onto the machine's own one to one: files keep their real
# owners, and the namespace gets a binfmt_misc instance of its own.
with_identity_userns() {
  local dir pid self go
  dir=$(mktemp -d)
  mkfifo "$dir/go"
  exec {go}<>"$dir/go"
  rm -r "$dir"
  unshare --user --mount --pid --net --fork --kill-child -- \
    bash -c 'read -r _ <&'"$go"'; exec '"$go"'<&-; exec "$@"' bash "$@" &
  pid=$!
  self=$(readlink /proc/self/ns/user)
  while [ "$(readlink "/proc/$pid/ns/user" 2>/dev/null)" = "$self" ]; do sleep 0.02; done
  echo "0 0 4294967295" >"/proc/$pid/uid_map"
  echo "0 0 4294967295" >"/proc/$pid/gid_map"
  echo >&"$go"
  exec {go}>&-
  wait "$pid"
}

# Runs a command in the root with ARM programs handled by qemu-arm.
in_root() {
  local root=$1 qemu rule
  shift
  qemu=$(qemu_user_static)
  rule=":quor-qemu-arm:M::\\x7fELF\\x01\\x01\\x01\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x02\\x00\\x28\\x00"
  rule+=":\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\x00\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xfe\\xff\\xff\\xff"
  rule+=":$qemu:F"
  # container=lxc: debootstrap then binds the devices the first stage made
  # instead of making nodes, which a user namespace may not.
  QEMU_LD_PREFIX=/ G_SLICE=always-malloc container=lxc with_identity_userns bash -c '
    mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc &&
      printf "%s" "$0" >/proc/sys/fs/binfmt_misc/register && chroot "$1" "${@:2}"' \
    "$rule" "$root" "$@"
}

kernel_name() {
  apt-cache depends "$kernel_package" 2>/dev/null | awk '/Depends: linux-image-/ { sub(/:armhf$/, "", $2); print $2; exit }'
}
kernel=$(kernel_name)
[ -n "$kernel" ] || { apt-get update -qq && kernel=$(kernel_name); }
[ -n "$kernel" ] || { echo "run-armhf-system: no $kernel_package in apt's lists" >&2; exit 1; }
# The root, the slow part, is keyed by what debootstrap and the kernel put
# into it; the boot files made from it, by the files of this tree they hold.
key=$(echo "$suite $kernel ${packages[*]}" | sha256sum | cut -c1-16)
tree=$cache/root-$key
boot_key=$( (cat "$here/init" "$here/agent" "$here/chan-agent.service"; sed -n '/^make_boot()/,/^}/p' "$0") |
  sha256sum | cut -c1-16)
image=$tree/boot-$boot_key

make_root() {
  local url work=$tree/root.part list version
  url=${QUOR_ARMHF_MIRROR:-$(mirror)}
  [ -n "$url" ] || { echo "run-armhf-system: no $suite source in apt's sources; set QUOR_ARMHF_MIRROR" >&2; exit 1; }
  rm -rf "$tree"
  mkdir -p "$tree"
  list=$(IFS=,; echo "${packages[*]}")
  debootstrap --foreign --arch=armhf --variant=minbase --include="$list" "$suite" "$work" "$url" \
    >"$tree/debootstrap.log" 2>&1 || { tail -n 20 "$tree/debootstrap.log" >&2; exit 1; }
  in_root "$work" /debootstrap/debootstrap --second-stage >>"$tree/debootstrap.log" 2>&1 ||
    { tail -n 20 "$tree/debootstrap.log" "$work/debootstrap/debootstrap.log" >&2; exit 1; }

  (cd "$tree" && apt-get download -q "$kernel:armhf" >/dev/null 2>&1)
  # Unpacked beside the root, then copied in: its ./lib would replace the
  # root's lib -> usr/lib link with a folder.
  dpkg -x "$tree"/linux-image-*_armhf.deb "$tree/kernel"
  cp -a "$tree/kernel/lib/modules" "$work/usr/lib/"
  cp -a "$tree/kernel/boot/." "$work/boot/"
  rm -rf "$tree/kernel" "$tree"/*.deb
  version=${kernel#linux-image-}
  in_root "$work" depmod "$version"

  echo quor-armhf >"$work/etc/hostname"
  # The console logs in as root without a password; nothing else reaches it.
  sed -i 's/^root:[^:]*:/root::/' "$work/etc/shadow"
  rm -rf "$work"/var/cache/apt/archives/*.deb "$work/debootstrap"
  mv "$work" "$tree/root"
}

make_boot() {
  local work=$tree/boot.part root version=${kernel#linux-image-} m
  rm -rf "$work"
  mkdir -p "$work"
  root=$work/root
  cp -a "$tree/root" "$root"
  cp "$root/boot/vmlinuz-$version" "$work/vmlinuz"
  install -m 755 "$here/agent" "$root/usr/local/sbin/chan-agent"
  install -m 644 "$here/chan-agent.service" "$root/etc/systemd/system/"
  ln -s ../chan-agent.service "$root/etc/systemd/system/multi-user.target.wants/"
  echo "chan /run/chan 9p trans=virtio,version=9p2000.L 0 0" >"$root/etc/fstab"
  # Configured as an administrator of a stock machine would: its one network
  # interface takes a lease, and the hosts file names the loopback (the
  # system test's purge check compares with what was there).
  printf 'auto lo\niface lo inet loopback\n\nauto eth0\niface eth0 inet dhcp\n' >"$root/etc/network/interfaces"
  printf '127.0.0.1\tlocalhost\n' >"$root/etc/hosts"

  # The initramfs: busybox and the modules the root's disk and the shared
  # folders need, with everything they depend on.
  local initrd=$work/initrd modules=$root/lib/modules/$version
  mkdir -p "$initrd"/{bin,dev,proc,sys,lib/modules/$version}
  cp /bin/busybox "$initrd/bin/busybox"
  file -b "$initrd/bin/busybox" | grep -q 'ARM' ||
    { echo "run-armhf-system: /bin/busybox is not busybox-static:armhf" >&2; exit 1; }
  install -m 755 "$here/init" "$initrd/init"
  cp "$modules"/modules.{dep,builtin,order} "$initrd/lib/modules/$version/"
  for m in virtio_mmio virtio_blk crc32c_generic ext4 9pnet_virtio 9p; do
    awk -v m="$m" -F': *' '{ n = $1; sub(/.*\//, "", n); sub(/\.ko.*/, "", n); gsub(/-/, "_", n) }
      n == m { print $1; if ($2 != "") print $2 }' "$modules/modules.dep"
  done | tr ' ' '\n' | sort -u | while read -r m; do
    mkdir -p "$initrd/lib/modules/$version/$(dirname "$m")"
    cp "$modules/$m" "$initrd/lib/modules/$version/$m"
  done
  (cd "$initrd" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initrd.img"
  rm -rf "$initrd"

  mkfs.ext4 -q -L root -d "$root" "$work/root.img" 4G >/dev/null
  rm -rf "$root"
  rm -rf "$tree"/boot-* && mv "$work" "$image"
}

mkdir -p "$cache"
if [ ! -d "$tree/root" ]; then
  say "making the armhf root $tree"
  start=$(date +%s)
  make_root
  echo "root made in $(seconds_since "$start") s"
fi
if [ ! -f "$image/root.img" ]; then
  say "making the boot files $image"
  start=$(date +%s)
  make_boot
  echo "boot files made in $(seconds_since "$start") s"
fi

say "building the armhf packages and tree"
LINTIAN=0 OUT_DIR=$debs "$top/tools/build-deb.sh" --arch armhf >/dev/null
ARMHF_BUILD_DIR=$build ARMHF_BUILD_ONLY=1 "$top/tools/run-armhf.sh" >/dev/null

# The machine's network namespace holds its tap device and a bridge, to
# which the test network's veth end is added.
run=$(mktemp -d -t quor-armhf-system.XXXXXX)
chan=$run/chan
mkdir -p "$chan"
unshare --net sleep infinity &
netns_pid=$!
vm_pid=
cleanup() {
  [ -z "$vm_pid" ] || kill "$vm_pid" 2>/dev/null || true
  [ ! -e "$run/net/testnet.json" ] || python3 "$top/tests/system/testnet.py" --state "$run/net" down || true
  kill "$netns_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$run"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
until [ "$(readlink "/proc/$netns_pid/ns/net" 2>/dev/null)" != "$(readlink /proc/self/ns/net)" ]; do sleep 0.02; done
in_netns() { nsenter --net="/proc/$netns_pid/ns/net" -- "$@"; }
in_netns ip link set lo up
in_netns ip tuntap add dev tap0 mode tap
in_netns ip link add br0 type bridge
in_netns ip link set tap0 master br0
in_netns ip link set tap0 up
in_netns ip link set br0 up
# The Debian-system test's network: its peer namespace, with the gateway,
# the DHCP and name servers and the public hosts, joined to the bridge.
python3 "$top/tests/system/testnet.py" --state "$run/net" up --netns "/proc/$netns_pid/ns/net" \
  --ifname lan --hosts-file "$build/network/internet_hosts"
in_netns ip link set lan master br0
in_netns ip link set lan up

say "booting the armhf system on $cpus processors"
start=$(date +%s)
# Started by nsenter, which becomes qemu: $! is qemu's own ID.
nsenter --net="/proc/$netns_pid/ns/net" -- qemu-system-arm -M virt,highmem=off -cpu cortex-a15 -smp "$cpus" -m 2048 \
  -kernel "$image/vmlinuz" -initrd "$image/initrd.img" \
  -append "console=ttyAMA0 root=/dev/vda rw panic=-1 net.ifnames=0" -no-reboot \
  -drive "if=none,id=root,file=$image/root.img,format=raw,snapshot=on" -device virtio-blk-device,drive=root \
  -fsdev "local,id=chan,path=$chan,security_model=none" -device virtio-9p-device,fsdev=chan,mount_tag=chan \
  -fsdev "local,id=tree,path=$top,security_model=none" -device virtio-9p-device,fsdev=tree,mount_tag=tree \
  -nic none -netdev tap,id=lan,ifname=tap0,script=no,downscript=no \
  -device virtio-net-device,netdev=lan,mac=52:54:00:12:34:56 \
  -display none -monitor none -serial "file:$run/console.log" </dev/null &
vm_pid=$!
for _ in $(seq 6000); do
  [ -e "$chan/ready" ] && break
  kill -0 "$vm_pid" 2>/dev/null || break
  sleep 0.1
done
if [ ! -e "$chan/ready" ]; then
  tail -n 40 "$run/console.log" >&2
  echo "run-armhf-system: the machine did not come up" >&2
  exit 1
fi
echo "booted to its command channel in $(seconds_since "$start") s"

# Runs a shell command on the machine, its output shown as it comes.
seq_no=0
vm_submit() {
  name=c$((seq_no += 1))
  printf 'exec 2>&1\n%s\n' "$*" >"$chan/$name.part"
  mv "$chan/$name.part" "$chan/$name.cmd"
}
vm() {
  local name tailer rc
  vm_submit "$@"
  until [ -e "$chan/$name.out" ] || [ -e "$chan/$name.rc" ]; do sleep 0.05; done
  tail -n +1 -f "$chan/$name.out" &
  tailer=$!
  until [ -e "$chan/$name.rc" ]; do
    kill -0 "$vm_pid" 2>/dev/null || { kill "$tailer"; echo "run-armhf-system: the machine stopped" >&2; return 1; }
    sleep 0.1
  done
  sleep 0.2
  kill "$tailer" 2>/dev/null
  wait "$tailer" 2>/dev/null || true
  rc=$(cat "$chan/$name.rc")
  return "$rc"
}

# The tree at the same path as here, since the build tree names its files by
# absolute paths. Cached: every test loads its programs from there, and
# nothing changes them on this side while the machine runs.
vm "mkdir -p '$top' && mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000,cache=loose tree '$top' && uname -a"

say "the system test on the armhf system"
start=$(date +%s)
status=0
mkdir -p "$run/work"
python3 "$here/channel_machine.py" --chan "$chan" --netns "/proc/$netns_pid/ns/net" --net-state "$run/net" \
  --workdir "$run/work" --debs "$debs" || status=$?
echo "system test ran in $(seconds_since "$start") s"

say "the armhf build's suites on the armhf kernel"
# The build tree runs its programs through qemu-arm; here they run as they are.
vm "install -m 755 '$here/qemu-arm' /usr/local/bin/qemu-arm"
# The tests name the Python the build machine's configure found; here it is
# Debian's.
python=$(sed -n 's/^_Python3_EXECUTABLE:INTERNAL=//p' "$build/CMakeCache.txt")
[ -z "$python" ] || vm "[ -e '$python' ] || { mkdir -p '$(dirname "$python")' && ln -s /usr/bin/python3 '$python'; }"
# install.*: their cmake --install and the example module's build use the
# build machine's cross compiler, which the ARM machine has not; the
# installed package is what the machine runs instead.
# browser.*: Chromium and Playwright are not on the machine; the page is the
# same files on every architecture.
# system.*: the system test ran above, against this machine itself.
# *.exported_surface: they read the library's symbol table with binutils'
# nm, which the machine has not; the table is the same on any kernel, and
# tools/run-armhf.sh checks it.
skipped='^(install|browser|system)\.|\.exported_surface$'
start=$(date +%s)
vm "cd '$build' && ctest --output-on-failure -j$cpus --timeout 900 -E '$skipped' ${*@Q}" || status=$?
echo "suites ran in $(seconds_since "$start") s"

vm_submit "systemctl poweroff"
for _ in $(seq 600); do kill -0 "$vm_pid" 2>/dev/null || break; sleep 0.1; done
exit "$status"
