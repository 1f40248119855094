"""The 32-bit ARM system as a machine of the system test.

Its commands go through the channel folder shared with the machine, which
its agent reads (tests/system/armhf/agent): NAME.in, then NAME.cmd; the
agent leaves NAME.out, NAME.err and, last, NAME.rc. The API listens on the
machine's own loopback, so api() runs its program there too. The machine
itself is started by its runner (armhf_system.py), whose test network
(testnet.py) is up by then.
"""
import codecs
import itertools
import os
import shlex
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import machine  # noqa: E402


class MachineStopped(RuntimeError):
    """The machine stopped while a command of it was awaited."""


class ChannelMachine(machine.Machine):
    def __init__(self, chan, netns, alive=None):
        """`alive`, when given, answers whether the machine still runs: a
        command awaited on a machine that stopped fails at once."""
        self.chan = chan
        self.netns = netns
        self._alive = alive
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

    def _collect(self, name, argv, timeout, text, output=None):
        deadline = time.monotonic() + timeout
        shown = _Shown(self._path(name, ".out"), output)
        while not os.path.exists(self._path(name, ".rc")):
            shown.more()
            if time.monotonic() > deadline:
                raise subprocess.TimeoutExpired(argv, timeout)
            if self._alive is not None and not self._alive():
                raise MachineStopped("the machine stopped while it ran: %s" % " ".join(argv))
            time.sleep(0.02)
        shown.more()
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

    def run(self, *argv, check=True, input=None, timeout=120, output=None):
        """As Machine.run; with `output` (a text stream), the command's
        standard output is also written there as it comes."""
        r = self._collect(self._submit(argv, input), argv, timeout, not isinstance(input, bytes), output)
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

    def api_file(self, path, data):
        # api() commands run on the machine itself.
        self.run("mkdir", "-p", os.path.dirname(path))
        self.put(path, data.encode())

    def boot(self, timeout=600):
        """Waits for the end of the boot (the machine was started by its runner)."""
        return self.boot_ended(time.monotonic() + timeout)


class _Shown:
    """What a command has written to its output file so far, copied to a
    stream as it grows."""

    def __init__(self, path, stream):
        self._path, self._stream = path, stream
        self._offset = 0
        self._decoder = codecs.getincrementaldecoder("utf-8")(errors="replace")

    def more(self):
        if self._stream is None:
            return
        try:
            with open(self._path, "rb") as f:
                f.seek(self._offset)
                data = f.read()
        except FileNotFoundError:
            return
        if data:
            self._offset += len(data)
            self._stream.write(self._decoder.decode(data))
            self._stream.flush()


class _Pending:
    """A command under way, answered as Popen.communicate answers."""

    def __init__(self, m, name, argv):
        self._m, self._name, self._argv = m, name, argv
        self.returncode = None

    def communicate(self, timeout=None):
        r = self._m._collect(self._name, self._argv, 3600 if timeout is None else timeout, True)
        self.returncode = r.returncode
        return r.stdout, r.stderr
