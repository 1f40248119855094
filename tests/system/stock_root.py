#!/usr/bin/env python3
"""Stock Debian roots, made once and cached: a machine for the system test,
a build root for the packages of another release.

A machine: debootstrap's minbase with systemd, a network stack as that
release's administrator installs it (STACKS) and whatever the packages
under test depend on, so that apt installs them in a container that reaches
no mirror. A build root: minbase with the source package's build
dependencies (for a cross build, the target architecture's), lintian, and
nothing else. The cache folder is keyed by the package list: a new
dependency makes a new root, never a patched old one.

    stock_root.py [--cache DIR] [--suite S] [--arch A] [--stack K] DEB...   prints the machine root
    stock_root.py [--cache DIR] [--suite S] [--arch A] --build CONTROL      prints the build root
"""
import argparse
import contextlib
import fcntl
import glob
import hashlib
import os
import re
import shutil
import subprocess
import sys

BASE_PACKAGES = ["systemd", "iproute2", "iputils-ping"]
# Each network stack as a stock machine of the release has it. ifupdown's
# DHCP client is the one its package recommends there: isc-dhcp-client on
# bookworm, dhcpcd on trixie. systemd-networkd is part of systemd; resolved
# needs a system bus, which debootstrap does not pick among alternatives.
STACKS = {
    "ifupdown": {"bookworm": ["ifupdown", "isc-dhcp-client"], "trixie": ["ifupdown", "dhcpcd-base"]},
    "networkd": {"bookworm": ["systemd-resolved", "dbus"], "trixie": ["systemd-resolved", "dbus"]},
}
DEFAULT_CACHE = "/var/cache/quor-system-test"


def _source_entries(text, deb822):
    """(uris, suites) of each binary source entry of one apt sources file."""
    if not deb822:
        for line in text.splitlines():
            line = re.sub(r"#.*", "", line).split()
            if len(line) >= 3 and line[0] == "deb":
                rest = line[1:]
                if rest[0].startswith("["):
                    while rest and not rest[0].endswith("]"):
                        rest = rest[1:]
                    rest = rest[1:]
                if len(rest) >= 2:
                    yield [rest[0]], [rest[1]]
        return
    for stanza in re.split(r"\n\s*\n", text):
        fields = {}
        for line in stanza.splitlines():
            if line.startswith("#") or ":" not in line or line[:1].isspace():
                continue
            key, value = line.split(":", 1)
            fields[key.strip().lower()] = value.split()
        if "deb" in fields.get("types", []) and fields.get("enabled", ["yes"]) != ["no"]:
            yield fields.get("uris", []), fields.get("suites", [])


def mirror_from_apt(suite, etc="/etc/apt"):
    """The first mirror this machine's apt takes SUITE from, or None."""
    files = [(os.path.join(etc, "sources.list"), False)]
    files += [(f, False) for f in sorted(glob.glob(os.path.join(etc, "sources.list.d", "*.list")))]
    files += [(f, True) for f in sorted(glob.glob(os.path.join(etc, "sources.list.d", "*.sources")))]
    for path, deb822 in files:
        try:
            with open(path, encoding="utf-8") as f:
                text = f.read()
        except OSError:
            continue
        for uris, suites in _source_entries(text, deb822):
            if suite in suites and uris:
                return uris[0]
    return None


def machine_release(os_release="/etc/os-release"):
    """This machine's Debian code name (VERSION_CODENAME), or None."""
    try:
        with open(os_release, encoding="utf-8") as f:
            m = re.search(r"^VERSION_CODENAME=\"?([a-z]+)", f.read(), re.M)
    except OSError:
        return None
    return m and m.group(1)


def debian_mirror(suite):
    """The mirror to make a root of SUITE from: QUOR_DEBIAN_MIRROR, else the
    first of this machine's apt sources serving SUITE, else the one serving
    this machine's own release (an archive serves every release)."""
    mirror = os.environ.get("QUOR_DEBIAN_MIRROR") or mirror_from_apt(suite)
    own = machine_release()
    if not mirror and own:
        mirror = mirror_from_apt(own)
    if not mirror:
        raise RuntimeError("no mirror for %s in this machine's apt sources; set QUOR_DEBIAN_MIRROR" % suite)
    return mirror


def cache_folder(cache=None):
    """Where roots are kept: `cache`, else QUOR_SYSTEM_CACHE, else DEFAULT_CACHE."""
    return cache or os.environ.get("QUOR_SYSTEM_CACHE") or DEFAULT_CACHE


def root_path(cache, *contents):
    """The cache's folder for the root made of `contents` (release, variant,
    architecture, packages, ...): a hash of them, so that another list
    makes another root, never a patched old one."""
    return os.path.join(cache, "ROOT-" + hashlib.sha256(" ".join(contents).encode()).hexdigest()[:16])


@contextlib.contextmanager
def making(root):
    """Held while `root` is looked for and made: suites running at once make it once."""
    os.makedirs(os.path.dirname(root), exist_ok=True)
    with open(root + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield


def package_depends(debs):
    """Names of the packages the given .debs depend on (first alternative)."""
    names = set()
    ours = set()
    for deb in debs:
        fields = subprocess.run(["dpkg-deb", "-f", deb, "Package", "Depends"], check=True,
                                capture_output=True, text=True).stdout
        for line in fields.splitlines():
            key, _, value = line.partition(":")
            if key == "Package":
                ours.add(value.strip())
            elif key == "Depends":
                for dep in value.split(","):
                    name = dep.split("|")[0].split("(")[0].split(":")[0].strip()
                    if name:
                        names.add(name)
    return sorted(names - ours)


def _cached(root, make, log):
    """`root`, made by make(work) when it is not there."""
    with making(root):
        if os.path.isfile(os.path.join(root, "etc", "os-release")):
            return root
        work = root + ".new"
        shutil.rmtree(work, ignore_errors=True)
        make(work)
        # A container shows this machine's identity nowhere: its own
        # machine id at first boot, no copied resolver file (a link is the
        # root's own).
        resolv = os.path.join(work, "etc/resolv.conf")
        if os.path.isfile(resolv) and not os.path.islink(resolv):
            os.unlink(resolv)
        for path, text in (("etc/machine-id", ""), ("etc/hostname", "debian\n")):
            with open(os.path.join(work, path), "w") as f:
                f.write(text)
        subprocess.run(["chroot", work, "apt-get", "clean"], check=True)
        os.rename(work, root)
        print("stock_root: made %s" % root, file=log, flush=True)
        return root


def _debootstrap(work, suite, arch, log):
    mirror = debian_mirror(suite)
    print("stock_root: making a %s root %s from %s" % (suite, work, mirror), file=log, flush=True)
    subprocess.run(["debootstrap", "--variant=minbase", "--arch=" + arch, suite, work, mirror],
                   check=True, stdout=log, stderr=log)


def _in_root(work, steps, log):
    """Runs the shell steps in the root being made, entered with
    systemd-nspawn rather than chroot: /proc, /dev and /tmp of its own,
    nothing of this machine mounted. Only apt reaches out."""
    subprocess.run(["systemd-nspawn", "--quiet", "--register=no", "--keep-unit", "-D", work,
                    "--resolv-conf=copy-host", "--timezone=off", "sh", "-ec", "; ".join(steps)],
                   check=True, stdout=log, stderr=log, stdin=subprocess.DEVNULL)


def _apt_install(packages):
    return "DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends " + " ".join(packages)


def _host_arch():
    return subprocess.run(["dpkg", "--print-architecture"], check=True,
                          capture_output=True, text=True).stdout.strip()


def stock_root(debs, cache=None, suite="bookworm", arch=None, log=sys.stderr, extra=(), stack="ifupdown"):
    """The root for `debs` on the network stack `stack`, with the packages
    `extra` too (a test's needs)."""
    arch = arch or _host_arch()
    packages = sorted(set(BASE_PACKAGES) | set(STACKS[stack][suite]) | set(package_depends(debs)) | set(extra))
    words = [suite, "minbase", arch] + packages
    if stack == "networkd":
        words.append("networkd")  # what make() sets up is part of the root

    def make(work):
        # apt, not debootstrap, orders the packages and picks among
        # alternatives (trixie's logrotate needs it).
        _debootstrap(work, suite, arch, log)
        _in_root(work, ["apt-get update -qq", _apt_install(packages)], log)
        if stack == "networkd":
            # As the administrator turns the stack on: networkd enabled,
            # the resolver file resolved's stub (its package links it when
            # installed on a running system; debootstrap's own copy is
            # dropped below).
            subprocess.run(["chroot", work, "systemctl", "enable", "systemd-networkd.service",
                            "systemd-resolved.service"], check=True, stdout=log, stderr=log)
            resolv = os.path.join(work, "etc/resolv.conf")
            if os.path.lexists(resolv):
                os.unlink(resolv)
            os.symlink("../run/systemd/resolve/stub-resolv.conf", resolv)

    return _cached(root_path(cache_folder(cache), *words), make, log)


def build_depends(control):
    """The Build-Depends of a debian/control file: its text, for the key."""
    with open(control, encoding="utf-8") as f:
        m = re.search(r"^Build-Depends:(.*(?:\n[ \t].*)*)", f.read(), re.M)
    return " ".join(m.group(1).split()) if m else ""


def build_root(control, cache=None, suite="trixie", arch=None, log=sys.stderr):
    """A root of SUITE for this machine's architecture that builds the source
    package of `control` for `arch` (a cross build when it differs): its
    build dependencies, from SUITE, installed with apt once."""
    host = _host_arch()
    arch = arch or host
    extra = ["build-essential", "dpkg-dev", "lintian", "fakeroot"]
    # A cross build: the cross compilers and the target's pkg-config wrapper;
    # for the tree's own cross build (tools/run-armhf.sh --release) also
    # GoogleTest for the target and qemu-user, which runs the test programs
    # to list their cases.
    cross = ["crossbuild-essential-" + arch, "pkgconf:" + arch, "libgtest-dev:" + arch, "libgmock-dev:" + arch,
             "qemu-user"] if arch != host else []
    words = [suite, "build", host, arch, build_depends(control)] + extra + cross
    # A native root takes every build dependency (CHECK=1 runs the tests);
    # a cross one leaves out the programs the tests call, which run on the
    # build machine or the 32-bit system.
    profiles = "cross,nocheck" if cross else ""

    def make(work):
        _debootstrap(work, suite, host, log)
        src = os.path.join(work, "root/src/debian")
        os.makedirs(src)
        shutil.copy(control, src)
        steps = []
        if arch != host:
            steps.append("dpkg --add-architecture " + arch)
        steps += ["apt-get update -qq", _apt_install(extra),
                  "DEBIAN_FRONTEND=noninteractive apt-get build-dep -y -qq --no-install-recommends%s /root/src"
                  % (" -a %s -P %s" % (arch, profiles) if cross else "")]
        if cross:
            steps.append(_apt_install(cross))
        steps.append("rm -r /root/src")
        _in_root(work, steps, log)

    return _cached(root_path(cache_folder(cache), *words), make, log)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--cache", help="default: QUOR_SYSTEM_CACHE, else " + DEFAULT_CACHE)
    p.add_argument("--suite", default="bookworm")
    p.add_argument("--arch", help="a machine's architecture; a build root's target (default: this machine's)")
    p.add_argument("--stack", choices=sorted(STACKS), default="ifupdown")
    p.add_argument("--build", metavar="CONTROL", help="a build root for this debian/control's source package")
    p.add_argument("debs", nargs="*")
    a = p.parse_args()
    if a.build:
        print(build_root(a.build, a.cache, a.suite, a.arch))
    elif a.debs:
        print(stock_root(a.debs, a.cache, a.suite, a.arch, stack=a.stack))
    else:
        p.error("give the .debs, or --build CONTROL")


if __name__ == "__main__":
    main()
