#!/usr/bin/env python3
"""A stock Debian root for the system test, made once and cached.

debootstrap's minbase with systemd, the machine's own network stack and
whatever the packages under test depend on, so that apt installs them in a
container that reaches no mirror. The cache folder is keyed by the package
list: a new dependency makes a new root, never a patched old one.

    stock_root.py [--cache DIR] [--suite S] [--arch A] DEB...   prints the root
"""
import argparse
import fcntl
import glob
import hashlib
import os
import re
import shutil
import subprocess
import sys

BASE_PACKAGES = ["systemd", "ifupdown", "isc-dhcp-client", "iproute2", "iputils-ping"]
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


def stock_root(debs, cache=None, suite="bookworm", arch=None, log=sys.stderr, extra=()):
    """The root for `debs`, with the packages `extra` too (a test's needs)."""
    cache = cache or os.environ.get("QUOR_SYSTEM_CACHE") or DEFAULT_CACHE
    arch = arch or subprocess.run(["dpkg", "--print-architecture"], check=True,
                                  capture_output=True, text=True).stdout.strip()
    packages = sorted(set(BASE_PACKAGES) | set(package_depends(debs)) | set(extra))
    key = hashlib.sha256(" ".join([suite, "minbase", arch] + packages).encode()).hexdigest()[:16]
    root = os.path.join(cache, "ROOT-" + key)
    os.makedirs(cache, exist_ok=True)
    with open(os.path.join(cache, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)  # suites running at once make it once
        if os.path.isfile(os.path.join(root, "etc", "os-release")):
            return root
        mirror = os.environ.get("QUOR_DEBIAN_MIRROR") or mirror_from_apt(suite)
        if not mirror:
            raise RuntimeError("no mirror for %s in this machine's apt sources; set QUOR_DEBIAN_MIRROR" % suite)
        work = root + ".new"
        shutil.rmtree(work, ignore_errors=True)
        print("stock_root: making %s (%s) from %s" % (root, " ".join(packages), mirror), file=log, flush=True)
        subprocess.run(["debootstrap", "--variant=minbase", "--arch=" + arch,
                        "--include=" + ",".join(packages), suite, work, mirror],
                       check=True, stdout=log, stderr=log)
        # A container shows this machine's identity nowhere: its own
        # machine id at first boot, no copied resolver file.
        try:
            os.unlink(os.path.join(work, "etc/resolv.conf"))
        except FileNotFoundError:
            pass
        for path, text in (("etc/machine-id", ""), ("etc/hostname", "debian\n")):
            with open(os.path.join(work, path), "w") as f:
                f.write(text)
        subprocess.run(["chroot", work, "apt-get", "clean"], check=True)
        os.rename(work, root)
        return root


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--cache", help="default: QUOR_SYSTEM_CACHE, else " + DEFAULT_CACHE)
    p.add_argument("--suite", default="bookworm")
    p.add_argument("--arch")
    p.add_argument("debs", nargs="+")
    a = p.parse_args()
    print(stock_root(a.debs, a.cache, a.suite, a.arch))


if __name__ == "__main__":
    main()
