#!/usr/bin/env python3
"""The 32-bit ARM appliance as a whole system: Debian's armhf kernel and an
armhf root booted under qemu-system-arm, systemd as PID 1, the armhf
packages of this tree installed there by the system test, then the armhf
build's ctest suites run on that kernel.

    armhf_system.py [--release RELEASE] [CTEST ARGUMENT...]     (tools/run-armhf-system.sh)

    --release           the machine's Debian release: trixie (default), whose
                        armhf libraries have a 64-bit time_t, or bookworm; the
                        kernel, the libraries, the packages and the build tree
                        are that release's

    QUOR_SYSTEM_CACHE   where roots are kept, as for stock_root.py
                        (/var/cache/quor-system-test)
    QUOR_DEBIAN_MIRROR  the mirror the root is made from, as for stock_root.py
                        (default: the release's source in this machine's apt sources)
    QUOR_ARMHF_CPUS     the machine's processors (default: those this may run on,
                        at most 4: with more, on a busy build machine, the kernel's
                        stop_machine waits on processors whose threads are not
                        running, and the watchdog reports soft lockups)
    ARMHF_BUILD_DIR     the armhf build tree (build-armhf on this machine's
                        release, else build-armhf-RELEASE, as tools/run-armhf.sh
                        --release builds it)
    ARMHF_DEB_DIR       where the armhf packages are built (build-deb-armhf, else
                        build-deb-RELEASE-armhf, as tools/build-deb.sh --release)

The packages and the tree are built first, since the root holds what the
packages depend on. The root is made on the build machine, not over the VM's
network: the first stage of debootstrap natively, the second under qemu-user
through a private binfmt_misc handler (tools/arm_binfmt.py). It is kept in
the cache keyed by what goes into it, and its boot files beside it keyed by
the files of this tree they hold. The machine has no network but a tap
device in a network namespace of this run, bridged to the system test's
network (testnet.py), and takes commands only through a shared channel
folder (channel_machine.py).
"""
import argparse
import glob
import hashlib
import inspect
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback

# The tree's modules run from the tree: no byte code there.
sys.dont_write_bytecode = True
os.environ["PYTHONDONTWRITEBYTECODE"] = "1"
HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
sys.path.insert(0, os.path.dirname(HERE))
sys.path.insert(0, os.path.join(TOP, "tools"))
import arm_binfmt  # noqa: E402
import channel_machine  # noqa: E402
import stock_root  # noqa: E402
import system_test  # noqa: E402
import testnet  # noqa: E402

# The release's own kernel of the flavour for -M virt (LPAE), installed
# into the root by debootstrap.
KERNEL_PACKAGE = "linux-image-armmp-lpae"
# What the installed service and the test suites need on the machine, of the
# same name in every release. The machine installs the packages without a
# network, so the root also holds what they depend on (the release's library
# names, the t64 ones on trixie, read from the packages), what their
# as-installed tests depend on, and ifupdown with the release's DHCP client
# (stock_root.STACKS).
PACKAGES = ["systemd", "systemd-sysv", "dbus", "udev", "kmod", "iproute2", "iputils-ping", "procps", "curl",
            "python3", "python3-jsonschema", "cmake", "slowhttptest", "openssl", "gnutls-bin"]
# What the initramfs's init loads, with everything they depend on.
INITRAMFS_MODULES = ["virtio_mmio", "virtio_blk", "crc32c_generic", "ext4", "9pnet_virtio", "9p"]
# install.*: their cmake --install and the example module's build use the
# build machine's cross compiler, which the ARM machine has not; the
# installed package is what the machine runs instead.
# browser.*: Chromium and Playwright are not on the machine; the page is the
# same files on every architecture.
# system.*: the system test ran before, against this machine itself.
# *.exported_surface: they read the library's symbol table with binutils'
# nm, which the machine has not; the table is the same on any kernel, and
# tools/run-armhf.sh checks it.
SKIPPED = r"^(install|browser|system)\.|\.exported_surface$"


class Failed(Exception):
    """A step failed; its message says which."""


def say(what):
    print("\n== %s (%s)" % (what, time.strftime("%H:%M:%S")), flush=True)


def took(what, start):
    print("%s in %d s" % (what, time.monotonic() - start), flush=True)


def tail(path, lines=20):
    try:
        with open(path, errors="replace") as f:
            return "".join(f.readlines()[-lines:])
    except OSError:
        return ""


def unpack_download(package, into):
    """The Debian package `package` of this machine's apt, unpacked into
    the new folder `into`."""
    part = into + ".part"
    shutil.rmtree(part, ignore_errors=True)
    os.makedirs(part)
    subprocess.run(["apt-get", "download", "-q", package], cwd=part, check=True, capture_output=True)
    subprocess.run(["dpkg", "-x"] + glob.glob(os.path.join(part, "*.deb")) + [into], check=True)
    shutil.rmtree(part)


def qemu_user_static(cache):
    """qemu-arm for the second stage, statically linked since it runs inside
    the root being made; unpacked rather than installed, as the package
    would register its handlers for the whole machine."""
    folder = os.path.join(cache, "qemu-user-static")
    qemu = os.path.join(folder, "usr/bin/qemu-arm-static")
    with stock_root.making(folder):
        if not os.access(qemu, os.X_OK):
            shutil.rmtree(folder, ignore_errors=True)
            unpack_download("qemu-user-static", folder)
    return qemu


def in_root(root, qemu, argv, log):
    # container=lxc: debootstrap then binds the devices the first stage made
    # instead of making nodes, which a user namespace may not.
    # INITRD=No: the kernel's own initramfs, made under qemu-user, took most
    # of a root's time, and the machine boots the small one of make_boot.
    return arm_binfmt.run(qemu, ["chroot", root] + argv, as_root=True,
                          env=dict(os.environ, container="lxc", INITRD="No"), stdout=log, stderr=subprocess.STDOUT)


def make_root(work, suite, packages, cache, log_path):
    """A minbase root of `suite` with `packages` and KERNEL_PACKAGE, in the
    new folder `work`."""
    mirror = stock_root.debian_mirror(suite)
    qemu = qemu_user_static(cache)
    with open(log_path, "w") as log:
        if subprocess.run(["debootstrap", "--foreign", "--arch=armhf", "--variant=minbase",
                           "--include=" + ",".join(packages + [KERNEL_PACKAGE]), suite, work, mirror],
                          stdout=log, stderr=subprocess.STDOUT).returncode != 0:
            raise Failed("debootstrap's first stage failed:\n" + tail(log_path))
        if in_root(work, qemu, ["/debootstrap/debootstrap", "--second-stage"], log) != 0:
            raise Failed("debootstrap's second stage failed:\n" + tail(log_path) +
                         tail(os.path.join(work, "debootstrap/debootstrap.log")))

    with open(os.path.join(work, "etc/hostname"), "w") as f:
        f.write("quor-armhf\n")
    # The console logs in as root without a password; nothing else reaches it.
    shadow = os.path.join(work, "etc/shadow")
    with open(shadow) as f:
        text = f.read()
    with open(shadow, "w") as f:
        f.write(re.sub(r"^root:[^:]*:", "root::", text, flags=re.M))
    for deb in glob.glob(os.path.join(work, "var/cache/apt/archives/*.deb")):
        os.unlink(deb)
    shutil.rmtree(os.path.join(work, "debootstrap"), ignore_errors=True)  # the second stage removes it


def kernel_version(root):
    """The version of the one kernel in `root`'s /boot."""
    kernels = glob.glob(os.path.join(root, "boot/vmlinuz-*"))
    if len(kernels) != 1:
        raise Failed("not one kernel in %s/boot: %s" % (root, kernels))
    return os.path.basename(kernels[0])[len("vmlinuz-"):]


def initramfs_modules(modules):
    """The paths below the kernel's module folder of INITRAMFS_MODULES and
    of what they depend on, from its modules.dep."""
    needed = set()
    with open(os.path.join(modules, "modules.dep")) as f:
        for line in f:
            path, _, deps = line.partition(":")
            name = re.sub(r"\.ko.*", "", os.path.basename(path)).replace("-", "_")
            if name in INITRAMFS_MODULES:
                needed.add(path)
                needed.update(deps.split())
    return sorted(needed)


def make_boot(root, work, version):
    """In the new folder `work`: the kernel, an initramfs with busybox and
    the modules the disk and the shared folders need, and a disk image of
    the root with the channel agent, configured as an administrator of a
    stock machine would: its one network interface takes a lease, and the
    hosts file names the loopback (the system test's purge check compares
    with what was there)."""
    disk = os.path.join(work, "root")
    subprocess.run(["cp", "-a", root, disk], check=True)
    shutil.copy(os.path.join(disk, "boot/vmlinuz-" + version), os.path.join(work, "vmlinuz"))
    shutil.copy(os.path.join(HERE, "agent"), os.path.join(disk, "usr/local/sbin/chan-agent"))
    os.chmod(os.path.join(disk, "usr/local/sbin/chan-agent"), 0o755)
    units = os.path.join(disk, "etc/systemd/system")
    shutil.copy(os.path.join(HERE, "chan-agent.service"), units)
    os.chmod(os.path.join(units, "chan-agent.service"), 0o644)
    os.symlink("../chan-agent.service", os.path.join(units, "multi-user.target.wants/chan-agent.service"))
    for path, text in (("etc/fstab", "chan /run/chan 9p trans=virtio,version=9p2000.L 0 0\n"),
                       ("etc/network/interfaces", "auto lo\niface lo inet loopback\n\nauto eth0\niface eth0 inet dhcp\n"),
                       ("etc/hosts", "127.0.0.1\tlocalhost\n")):
        with open(os.path.join(disk, path), "w") as f:
            f.write(text)

    initrd = os.path.join(work, "initrd")
    modules = os.path.join(disk, "lib/modules", version)
    for folder in ("bin", "dev", "proc", "sys", "lib/modules/" + version):
        os.makedirs(os.path.join(initrd, folder))
    if "ARM" not in subprocess.run(["file", "-b", "/bin/busybox"], capture_output=True, text=True).stdout:
        raise Failed("/bin/busybox is not busybox-static:armhf")
    shutil.copy("/bin/busybox", os.path.join(initrd, "bin/busybox"))
    shutil.copy(os.path.join(HERE, "init"), os.path.join(initrd, "init"))
    os.chmod(os.path.join(initrd, "init"), 0o755)
    for name in ("modules.dep", "modules.builtin", "modules.order"):
        shutil.copy(os.path.join(modules, name), os.path.join(initrd, "lib/modules", version))
    for path in initramfs_modules(modules):
        into = os.path.join(initrd, "lib/modules", version, path)
        os.makedirs(os.path.dirname(into), exist_ok=True)
        shutil.copy(os.path.join(modules, path), into)
    names = subprocess.run(["find", "."], cwd=initrd, capture_output=True, check=True).stdout
    with open(os.path.join(work, "initrd.img"), "wb") as out:
        cpio = subprocess.Popen(["cpio", "-o", "-H", "newc", "--quiet"], cwd=initrd, stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE)
        gzip = subprocess.Popen(["gzip", "-1"], stdin=cpio.stdout, stdout=out)
        cpio.stdout.close()
        cpio.communicate(names)
        if cpio.returncode != 0 or gzip.wait() != 0:
            raise Failed("the initramfs could not be packed")
    shutil.rmtree(initrd)

    subprocess.run(["mkfs.ext4", "-q", "-L", "root", "-d", disk, os.path.join(work, "root.img"), "4G"],
                   check=True, stdout=subprocess.DEVNULL)
    shutil.rmtree(disk)


def boot_files(root):
    """The folder of `root`'s boot files, keyed by the files of this tree
    they hold and by how they are made."""
    key = hashlib.sha256()
    for name in ("init", "agent", "chan-agent.service"):
        with open(os.path.join(HERE, name), "rb") as f:
            key.update(f.read())
    for function in (make_boot, initramfs_modules):
        key.update(inspect.getsource(function).encode())
    key.update(" ".join(INITRAMFS_MODULES).encode())
    return root + ".boot-" + key.hexdigest()[:16]


def cached(root, suite, packages, cache):
    """The root and its boot files, made where they are not there yet."""
    image = boot_files(root)
    with stock_root.making(root):
        if not os.path.isfile(os.path.join(root, "etc/os-release")):
            say("making the armhf root %s" % root)
            start = time.monotonic()
            work = root + ".new"
            shutil.rmtree(work, ignore_errors=True)
            make_root(work, suite, packages, cache, root + ".log")
            os.rename(work, root)
            took("root made", start)
        if not os.path.isfile(os.path.join(image, "root.img")):
            say("making the boot files %s" % image)
            start = time.monotonic()
            for old in glob.glob(root + ".boot-*"):
                shutil.rmtree(old)
            work = image + ".part"
            shutil.rmtree(work, ignore_errors=True)
            os.makedirs(work)
            make_boot(root, work, kernel_version(root))
            os.rename(work, image)
            took("boot files made", start)
    return image


class ArmhfMachine(channel_machine.ChannelMachine):
    """The boot files under qemu-system-arm: its one network interface on
    the tap device of `netns`, the channel folder and this tree shared by
    9p, its disk a throwaway snapshot of the image."""

    def __init__(self, image, chan, netns, cpus, console):
        self._qemu = None
        super().__init__(chan, netns, alive=self.running)
        self.image, self.cpus, self.console = image, cpus, console

    def running(self):
        return self._qemu is not None and self._qemu.poll() is None

    def boot(self, timeout=600):
        start = time.monotonic()
        # Started by nsenter, which becomes qemu.
        self._qemu = subprocess.Popen(
            ["nsenter", "--net=" + self.netns, "--", "qemu-system-arm", "-M", "virt,highmem=off",
             "-cpu", "cortex-a15", "-smp", str(self.cpus), "-m", "2048",
             "-kernel", os.path.join(self.image, "vmlinuz"), "-initrd", os.path.join(self.image, "initrd.img"),
             "-append", "console=ttyAMA0 root=/dev/vda rw panic=-1 net.ifnames=0", "-no-reboot",
             "-drive", "if=none,id=root,file=%s,format=raw,snapshot=on" % os.path.join(self.image, "root.img"),
             "-device", "virtio-blk-device,drive=root",
             "-fsdev", "local,id=chan,path=%s,security_model=none" % self.chan,
             "-device", "virtio-9p-device,fsdev=chan,mount_tag=chan",
             "-fsdev", "local,id=tree,path=%s,security_model=none" % TOP,
             "-device", "virtio-9p-device,fsdev=tree,mount_tag=tree",
             "-nic", "none", "-netdev", "tap,id=lan,ifname=tap0,script=no,downscript=no",
             "-device", "virtio-net-device,netdev=lan,mac=52:54:00:12:34:56",
             "-display", "none", "-monitor", "none", "-serial", "file:" + self.console],
            stdin=subprocess.DEVNULL, start_new_session=True)
        deadline = start + timeout
        while not os.path.exists(os.path.join(self.chan, "ready")):
            if not self.running() or time.monotonic() > deadline:
                raise Failed("the machine did not come up:\n" + tail(self.console, 40))
            time.sleep(0.1)
        took("booted to its command channel", start)
        return self.boot_ended(deadline)

    def poweroff(self):
        """Asks the machine to power off, and gives it a minute."""
        try:
            self.run("systemctl", "poweroff", check=False, timeout=60)
            self._qemu.wait(60)
        except (subprocess.TimeoutExpired, channel_machine.MachineStopped):
            pass

    def close(self):
        if self.running():
            self._qemu.kill()
        if self._qemu is not None:
            self._qemu.wait()


def network(run):
    """A network namespace holding the machine's tap device and a bridge, to
    which the system test's network (its peer namespace with the gateway,
    the DHCP and name servers and the public hosts) is joined: the holder
    of the namespace and the started network."""
    holder = testnet.new_namespace()
    netns = "/proc/%d/ns/net" % holder.pid
    try:
        for cmd in (["link", "set", "lo", "up"], ["tuntap", "add", "dev", "tap0", "mode", "tap"],
                    ["link", "add", "br0", "type", "bridge"], ["link", "set", "tap0", "master", "br0"],
                    ["link", "set", "tap0", "up"], ["link", "set", "br0", "up"]):
            subprocess.run(["nsenter", "--net=" + netns, "--", "ip"] + cmd, check=True)
        with open(os.path.join(run.build, "network/internet_hosts")) as f:
            hosts = [line.strip() for line in f if line.strip()]
        net = testnet.TestNetwork(netns, os.path.join(run.folder, "net"), "lan", hosts)
        net.start()
    except BaseException:
        holder.kill()
        holder.wait()
        raise
    for cmd in (["link", "set", "lan", "master", "br0"], ["link", "set", "lan", "up"]):
        subprocess.run(["nsenter", "--net=" + netns, "--", "ip"] + cmd, check=True)
    return holder, net


def suites(m, build, cpus, ctest_args):
    """The build tree's ctest entries on the machine; ctest's status."""
    # The build tree runs its programs through qemu-arm; here they run as they are.
    m.run("install", "-m", "755", os.path.join(HERE, "qemu-arm"), "/usr/local/bin/qemu-arm")
    # The tests name the Python the build machine's configure found; here it
    # is Debian's.
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        python = re.search(r"^_Python3_EXECUTABLE:INTERNAL=(.*)$", f.read(), re.M)
    if python:
        m.run("sh", "-c", '[ -e "$1" ] || { mkdir -p "${1%/*}" && ln -s /usr/bin/python3 "$1"; }', "link",
              python.group(1))
    return m.run("sh", "-c", 'cd "$1" && shift && exec ctest "$@" 2>&1', "ctest", build, "--output-on-failure",
                 "-j%d" % cpus, "--timeout", "900", "-E", SKIPPED, *ctest_args,
                 check=False, timeout=24 * 3600, output=sys.stdout).returncode


# A line of the flood catalogue's record: a case's share of answers and its
# p99 for one well-behaved client.
CATALOGUE_FIGURE = re.compile(r"^[^:\n]+: client .* answered, p99 .*$", re.M)


def catalogue_figures(m, build):
    """The flood catalogue's record of its last run in `build`, read on the
    machine (ctest shows a test's output only when it fails)."""
    log = m.run("cat", os.path.join(build, "Testing/Temporary/LastTest.log"), check=False).stdout
    section = re.search(r"^\d+/\d+ Test: fault\.catalogue$(.*?)^<end of output>$", log, re.M | re.S)
    return CATALOGUE_FIGURE.findall(section.group(1)) if section else []


class Run:
    """This run's folders and settings."""

    def __init__(self, release):
        self.release = release
        # Where tools/run-armhf.sh and tools/build-deb.sh build for the release.
        other = "" if release == stock_root.machine_release() else "-" + release
        self.build = os.environ.get("ARMHF_BUILD_DIR") or os.path.join(TOP, "build-armhf" + other)
        self.debs = os.environ.get("ARMHF_DEB_DIR") or os.path.join(TOP, "build-deb%s-armhf" % other)
        self.cpus = int(os.environ.get("QUOR_ARMHF_CPUS") or min(len(os.sched_getaffinity(0)), 4))
        self.folder = None


def machine_packages(release, debs):
    """Every package the machine's root is made with, for `debs` (runtime_debs())."""
    ours = {system_test.deb_package(d) for d in debs}
    tests = [d for d in system_test.dep8_depends(system_test.dep8_tests(system_test.DEP8_DIR)) if d not in ours]
    return sorted(set(PACKAGES) | set(stock_root.STACKS["ifupdown"][release]) |
                  set(stock_root.package_depends(debs)) | set(tests))


def run_system(run, ctest_args):
    say("building the %s armhf packages and tree" % run.release)
    start = time.monotonic()
    subprocess.run([os.path.join(TOP, "tools/build-deb.sh"), "--release", run.release, "--arch", "armhf"],
                   check=True, env=dict(os.environ, LINTIAN="0", OUT_DIR=run.debs), stdout=subprocess.DEVNULL)
    subprocess.run([os.path.join(TOP, "tools/run-armhf.sh"), "--release", run.release], check=True,
                   env=dict(os.environ, ARMHF_BUILD_DIR=run.build, ARMHF_BUILD_ONLY="1"), stdout=subprocess.DEVNULL)
    debs = system_test.runtime_debs(run.debs)
    if not debs:
        raise Failed("no quor-webapi_*.deb in %s" % run.debs)
    took("packages and tree built", start)

    cache = stock_root.cache_folder()
    packages = machine_packages(run.release, debs)
    image = cached(stock_root.root_path(cache, run.release, "minbase", "armhf", KERNEL_PACKAGE, *packages),
                   run.release, packages, cache)

    run.folder = tempfile.mkdtemp(prefix="quor-armhf-system.")
    chan = os.path.join(run.folder, "chan")
    os.makedirs(chan)
    holder, net = network(run)
    m = ArmhfMachine(image, chan, net.netns, run.cpus, os.path.join(run.folder, "console.log"))
    status = 0
    try:
        say("booting the armhf system on %d processors" % run.cpus)
        m.boot()
        # The tree at the same path as here, since the build tree names its
        # files by absolute paths. Cached: every test loads its programs from
        # there, and nothing changes them on this side while the machine runs.
        print(m.run("sh", "-c", 'mkdir -p "$1" && mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000,'
                                'cache=loose tree "$1" && uname -a', "mount", TOP).stdout, end="", flush=True)

        say("the system test on the armhf system")
        start = time.monotonic()
        work = os.path.join(run.folder, "work")
        os.makedirs(work)
        try:
            status = system_test.run_against(m, net, debs, work)
        except Exception:  # the checks could not begin: the suites still run
            traceback.print_exc()
            status = 1
        took("system test ran", start)

        say("the armhf build's suites on the armhf kernel")
        start = time.monotonic()
        status = suites(m, run.build, run.cpus, ctest_args) or status
        took("suites ran", start)
        figures = catalogue_figures(m, run.build)
        if figures:
            say("the flood catalogue's share answered within 2 s and p99, per case")
            print("\n".join(figures), flush=True)
        m.poweroff()
    finally:
        m.close()
        net.stop()
        holder.kill()
        holder.wait()
    return status


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter,
                                allow_abbrev=False)
    p.add_argument("--release", choices=sorted(stock_root.STACKS["ifupdown"]), default="trixie",
                   help="the machine's Debian release (default trixie)")
    a, ctest_args = p.parse_known_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(130))
    run = Run(a.release)
    try:
        return run_system(run, ctest_args)
    except Failed as e:
        print("run-armhf-system: %s" % e, file=sys.stderr)
        return 1
    except subprocess.CalledProcessError as e:
        print("run-armhf-system: %s" % e, file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130
    finally:
        if run.folder:
            shutil.rmtree(run.folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
