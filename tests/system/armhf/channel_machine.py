"""The 32-bit ARM system as a machine of the system test.

    channel_machine.py --chan DIR --netns FILE --net-state DIR --debs DIR --workdir DIR [unittest options]

runs system_test.py's checks on a machine already booted by
tools/run-armhf-system.sh, whose test network (testnet.py) is up.

Its commands go through the channel folder shared with the machine, which
its agent reads (tests/system/armhf/agent): NAME.in, then NAME.cmd; the
agent leaves NAME.out, NAME.err and, last, NAME.rc. The API listens on the
machine's own loopback, so api() runs its program there too.
"""
import argparse
import itertools
import os
import shlex
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import machine  # noqa: E402
import system_test  # noqa: E402
import testnet  # noqa: E402


class ChannelMachine(machine.Machine):
    def __init__(self, chan, netns):
        self.chan = chan
        self.netns = netns
        self._ids = itertools.count()
        self._lock = threading.Lock()

    def _path(self, name, ext):
        return os.path.join(self.chan, name + ext)

    def _submit(self, argv, input):
        with self._lock:
            name = "p%d-%d" % (os.getpid(), next(self._ids))
        if input is not None:
            with open(self._path(name, ".in"), "wb") as f:
                f.write(input if isinstance(input, bytes) else input.encode())
        with open(self._path(name, ".part"), "w") as f:
            f.write("exec env -i PATH=%s LANG=C.UTF-8 %s\n" % (machine.PATH, shlex.join(argv)))
        os.rename(self._path(name, ".part"), self._path(name, ".cmd"))
        return name

    def _collect(self, name, argv, timeout, text):
        deadline = time.monotonic() + timeout
        while not os.path.exists(self._path(name, ".rc")):
            if time.monotonic() > deadline:
                raise subprocess.TimeoutExpired(argv, timeout)
            time.sleep(0.02)
        with open(self._path(name, ".rc")) as f:
            rc = int(f.read())
        out = {}
        for ext in (".out", ".err"):
            with open(self._path(name, ext), "rb") as f:
                out[ext] = f.read()
            if text:
                out[ext] = out[ext].decode(errors="replace")
        for ext in (".in", ".run", ".out", ".err", ".rc"):
            try:
                os.unlink(self._path(name, ext))
            except FileNotFoundError:
                pass
        return subprocess.CompletedProcess(list(argv), rc, out[".out"], out[".err"])

    def run(self, *argv, check=True, input=None, timeout=120):
        r = self._collect(self._submit(argv, input), argv, timeout, not isinstance(input, bytes))
        if check and r.returncode != 0:
            raise AssertionError("on the machine: %s: status %d\n%s%s" % (" ".join(argv), r.returncode,
                                                                         r.stdout, r.stderr))
        return r

    def api(self, *argv, check=True, timeout=60, background=False):
        name = self._submit(argv, None)
        if background:
            return _Pending(self, name, argv)
        r = self._collect(name, argv, timeout, True)
        if check:
            r.check_returncode()
        return r

    def boot(self, timeout=600):
        """Waits for the end of the boot (the machine was started by its runner)."""
        return self.boot_ended(time.monotonic() + timeout)


class _Pending:
    """A command under way, answered as Popen.communicate answers."""

    def __init__(self, m, name, argv):
        self._m, self._name, self._argv = m, name, argv
        self.returncode = None

    def communicate(self, timeout=None):
        r = self._m._collect(self._name, self._argv, 3600 if timeout is None else timeout, True)
        self.returncode = r.returncode
        return r.stdout, r.stderr


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--chan", required=True, help="the machine's channel folder")
    p.add_argument("--netns", required=True, help="the network namespace holding the machine's tap")
    p.add_argument("--net-state", required=True, help="the state folder of its test network")
    p.add_argument("--debs", required=True, help="folder of the built .debs")
    p.add_argument("--workdir", required=True, help="a folder for the test's own files")
    a, rest = p.parse_known_args()
    debs = system_test.runtime_debs(a.debs)
    if not debs:
        print("no quor-webapi_*.deb in %s" % a.debs)
        return 1
    m = ChannelMachine(a.chan, a.netns)
    m.boot()
    return system_test.run_against(m, testnet.TestNetwork.load(a.net_state), debs, a.workdir, rest)


if __name__ == "__main__":
    sys.exit(main())
