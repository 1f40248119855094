"""The machine under test, as the system test sees it.

A machine offers two things: run(argv) runs a command on it as root, and
api(argv) runs a program of this machine where the machine's API address
(api_url) is reachable. Any machine that offers them (this container, a
VM) can be driven by system_test.py. Its network is the namespace at
`netns`, where the test network attaches before the machine boots.
"""
import os
import secrets
import shutil
import subprocess
import tempfile
import time

import testnet

PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


class Machine:
    api_url = "http://127.0.0.1:8080"
    netns = None

    def run(self, *argv, check=True, input=None, timeout=120):
        raise NotImplementedError

    def api(self, *argv, check=True, timeout=60, background=False):
        raise NotImplementedError

    def boot_ended(self, deadline):
        """Waits for the end of systemd's boot; gives the system's state."""
        while True:
            state = self.run("systemctl", "is-system-running", check=False).stdout.strip()
            if state not in ("initializing", "starting", ""):
                return state
            if time.monotonic() > deadline:
                raise RuntimeError("the machine's boot did not end: %s" % state)
            time.sleep(0.2)

    def put(self, path, data):
        """Writes `data` (bytes) to `path` on the machine."""
        self.run("sh", "-c", 'cat >"$1"', "put", path, input=data)

    def api_file(self, path, data):
        """Writes `data` (text) to `path` where api() commands run: on this
        side, in the machine's network namespace."""
        with open(path, "w") as f:
            f.write(data)


class NspawnMachine(Machine):
    """A copy of a stock root booted under systemd-nspawn, in a network
    namespace of its own. Commands go in with nsenter, since PID 1 of this
    machine need not be systemd (hence --register=no --keep-unit)."""

    def __init__(self, root, workdir):
        self.workdir = tempfile.mkdtemp(prefix="machine.", dir=workdir)
        self.root = os.path.join(self.workdir, "root")
        subprocess.run(["cp", "-a", "--reflink=auto", root, self.root], check=True)
        self._holder = testnet.new_namespace()
        self.netns = "/proc/%d/ns/net" % self._holder.pid
        self._nspawn = None
        self.leader = None

    def boot(self, timeout=120):
        log = open(os.path.join(self.workdir, "console.log"), "wb")
        self._nspawn = subprocess.Popen(
            ["systemd-nspawn", "--quiet", "-D", self.root, "-b", "--register=no", "--keep-unit",
             # A name of its own: machines booted side by side would share
             # the one taken from the folder's name ("root"), and newer
             # systemd-nspawn keeps a folder per name in /run.
             "--machine=quor-" + secrets.token_hex(6),
             "--network-namespace-path=" + self.netns, "--capability=CAP_NET_ADMIN",
             "--resolv-conf=off", "--timezone=off", "--link-journal=no", "--console=pipe"],
            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, start_new_session=True,
            # The container's own /proc/sys/net writable, as on a machine of
            # its own: dhcpcd sets its interface's switches there. Its view
            # is the namespace's, not this machine's; the rest stays read-only.
            env=dict(os.environ, SYSTEMD_NSPAWN_API_VFS_WRITABLE="network"))
        log.close()
        deadline = time.monotonic() + timeout
        while self.leader is None:
            if self._nspawn.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("the container did not start: %s" % self.console())
            for child in self._children(self._nspawn.pid):
                try:
                    with open("/proc/%d/comm" % child) as f:
                        if f.read().strip() == "systemd":
                            self.leader = child
                except FileNotFoundError:
                    pass
            time.sleep(0.05)
        return self.boot_ended(deadline)

    @staticmethod
    def _children(pid):
        try:
            with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
                return [int(p) for p in f.read().split()]
        except FileNotFoundError:
            return []

    def console(self):
        with open(os.path.join(self.workdir, "console.log"), errors="replace") as f:
            return f.read()[-4000:]

    def run(self, *argv, check=True, input=None, timeout=120):
        cmd = ["nsenter", "--target", str(self.leader), "--all", "--root", "--wd=/", "--",
               "env", "-i", "PATH=" + PATH, "LANG=C.UTF-8"] + list(argv)
        text = not isinstance(input, bytes)
        r = subprocess.run(cmd, input=input, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=text,
                           timeout=timeout)
        if check and r.returncode != 0:
            raise AssertionError("on the machine: %s: status %d\n%s%s%s" % (" ".join(argv), r.returncode,
                                                                           r.stdout, r.stderr, self._why(argv)))
        return r

    def _why(self, argv):
        # systemctl's own message says only that a unit failed; its journal
        # says why.
        if argv[0] != "systemctl":
            return ""
        units = [a for a in argv[1:] if a.endswith((".service", ".socket"))]
        if not units:
            return ""
        log = self.run("journalctl", "--no-pager", "-n", "40", *("-u" + u for u in units), check=False)
        return "\n-- the journal of %s:\n%s" % (" ".join(units), log.stdout)

    def api(self, *argv, check=True, timeout=60, background=False):
        cmd = ["nsenter", "--net=" + self.netns, "--"] + list(argv)
        if background:
            return subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, check=check,
                              timeout=timeout)

    def reboot(self, timeout=120):
        """Powers the machine off as an administrator would and boots it
        again on the same root. The kernel's network state starts afresh, as
        at a real boot: the links move to a new namespace, which takes
        their addresses, routes, rules and switches away (a namespace that
        lives on across the boot would keep them)."""
        self.run("systemctl", "poweroff", check=False)
        self._nspawn.wait(timeout)
        old = self._holder
        self._holder = testnet.new_namespace()
        new = "/proc/%d/ns/net" % self._holder.pid
        links = subprocess.run(["nsenter", "--net=" + self.netns, "--", "ip", "-o", "link", "show"],
                               check=True, stdout=subprocess.PIPE, text=True).stdout
        for line in links.splitlines():
            name = line.split(": ")[1].split("@")[0]
            if name != "lo":
                subprocess.run(["nsenter", "--net=" + self.netns, "--", "ip", "link", "set", name, "netns", new],
                               check=True)
        old.kill()
        old.wait()
        self.netns = new
        self.leader = None
        return self.boot(timeout)

    def close(self):
        if self._nspawn is not None and self._nspawn.poll() is None:
            # SIGTERM asks the container's systemd to power off.
            self._nspawn.terminate()
            try:
                self._nspawn.wait(60)
            except subprocess.TimeoutExpired:
                self._nspawn.kill()
                self._nspawn.wait()
        self._holder.kill()
        self._holder.wait()
        shutil.rmtree(self.workdir, ignore_errors=True)
