#!/usr/bin/env python3
"""Programs the host runs, and a host killed outright, in a sandboxed
appliance:

- a hook that writes without end until its time limit: the set is answered,
  the host's standard error grows by at most the bound passed on plus a few
  lines, one line counts what was dropped, and the host's peak memory stays
  where it was;
- a hung hook while clients are connected: neither it nor its keeper holds
  a socket of the host's, and the keeper is an executable of its own;
- a hung policy-routing script and a hung hook, each with a child in a
  session of its own, under a second host inside the appliance that is
  killed with SIGKILL mid-set: none of them outlives it (looked up in the appliance's
  PID namespace), long before their time limit;
- a host name change cut short by that kill (the test holds the lock of
  etc/hosts, so the change stops after etc/hostname): the next host's start
  makes the kernel's name and the hosts line follow etc/hostname, and logs
  it."""
import fcntl
import http.client
import os
import re
import socket
import subprocess
import sys
import threading
import time
import urllib.parse

sys.dont_write_bytecode = True  # keep the source folder clean
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from sandboxed import API, Appliance, arguments, descendants  # noqa: E402

KEPT = 65536              # bytes of a run's output the host passes on
FLOOD_LIMIT = 1           # seconds: the flooding hook's time limit (it keeps two cores busy)
WAIT = 30                 # seconds any awaited event may take before the test fails
DROPPED = re.compile(r"05-flood wrote (\d+) bytes of output past the 65536 passed on: read and dropped")


class UnixConnection(http.client.HTTPConnection):
    def __init__(self, path, timeout):
        super().__init__("localhost", timeout=timeout)
        self.path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(self.timeout)
        self.sock.connect(self.path)


def set_over_unix(path, **params):
    """A form POST "set" to the host on the Unix socket `path`; (status, text)
    or (0, why) when the host went away first."""
    body = urllib.parse.urlencode({"api": API, "version": "1", "method": "set", **params})
    conn = UnixConnection(path, WAIT * 4)
    try:
        conn.request("POST", "/webapi/entry.cgi", body,
                     {"Content-Type": "application/x-www-form-urlencoded", "Host": "localhost"})
        resp = conn.getresponse()
        return resp.status, resp.read().decode("utf-8", "replace")
    except (OSError, http.client.HTTPException) as e:
        return 0, repr(e)
    finally:
        conn.close()


def await_true(check, seconds=WAIT):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if check():
            return True
        time.sleep(0.05)
    return check()


def write(path, text, executable=False):
    with open(path, "w") as f:
        f.write(text)
    if executable:
        os.chmod(path, 0o755)


class SecondHost:
    """A host started inside the running appliance on a Unix socket of its
    own; it serves once its socket answers."""
    count = 0

    def __init__(self, appliance, args):
        SecondHost.count += 1
        tag = f"second{SecondHost.count}"
        self.appliance = appliance
        self.socket = os.path.join(appliance.dir, tag + ".sock")
        self.log_path = os.path.join(appliance.dir, tag + ".log")
        pid_file = os.path.join(appliance.dir, tag + ".pid")
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(
                [args.sandbox, "exec", str(appliance.pid), "--", "sh", "-c", 'echo $$ > "$0"; exec "$@"',
                 pid_file, args.host, "--modules", args.modules, "--unix", self.socket, "--web-root", ""],
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)

        def serving():
            try:
                with socket.socket(socket.AF_UNIX) as s:
                    s.connect(self.socket)
                return True
            except OSError:
                return self.proc.poll() is not None
        if not await_true(serving) or self.proc.poll() is not None:
            raise RuntimeError("the second host did not come up:\n" + self.log())
        with open(pid_file) as f:
            self.pid = int(f.read())  # in the appliance's PID namespace

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def kill(self):
        self.appliance.run("kill", "-KILL", str(self.pid))
        self.proc.wait(timeout=WAIT)

    def stop(self):
        if self.proc.poll() is None:
            self.appliance.run("kill", "-TERM", str(self.pid), check=False)
            self.proc.wait(timeout=WAIT)


def emulated(program):
    """True when `program` is built for another machine than this Python."""
    def machine(path):
        with open(path, "rb") as f:
            return f.read(20)[18:20]
    return machine(program) != machine(sys.executable)


def living(appliance, pids):
    """Those of `pids` (of the appliance's PID namespace) that still run."""
    script = ('for p; do s=$(sed -n "s/^State:[[:space:]]*\\(.\\).*/\\1/p" /proc/$p/status 2>/dev/null);'
              ' [ -n "$s" ] && [ "$s" != Z ] && echo $p; done; true')
    return appliance.run("sh", "-c", script, "sh", *map(str, pids)).stdout.split()


def host_pid(appliance, host):
    """The machine's pid of the appliance's own host process."""
    with open(f"/proc/{appliance.pid}/task/{appliance.pid}/children") as f:
        for pid in f.read().split():
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as c:
                    if host.encode() in c.read().split(b"\0"):
                        return int(pid)
            except FileNotFoundError:
                pass
    raise RuntimeError("no host process in the appliance")


def peak_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"^VmHWM:\s+(\d+) kB", f.read(), re.M).group(1))


def flooding_hook(appliance, args, failures):
    hook = os.path.join(appliance.root, "usr/quor/hooks/arp_ignore_change.d/05-flood")
    conf = os.path.join(appliance.root, "etc/quorinfo.conf")
    with open(conf) as f:
        write(conf, f.read() + f'program_timeout="{FLOOD_LIMIT}"\n')
    write(hook, "#!/bin/sh\nexec cat /dev/zero\n", executable=True)
    try:
        pid = host_pid(appliance, args.host)
        peak_before = peak_kib(pid)
        log_before = os.path.getsize(appliance.log_path)
        status, answer = appliance.try_call("set", arp_ignore="true")
        grown = os.path.getsize(appliance.log_path) - log_before
        peak_after = peak_kib(pid)
        new = appliance.log()[-(grown + 1):]
        dropped = [int(m) for m in DROPPED.findall(new)]
        # The hook runs before and after the change.
        runs = new.count(f"05-flood ran past its time limit of {FLOOD_LIMIT} s")
        if status != 200 or "success" not in answer:
            failures.append(f"flooding hook: the set got no answer: {status} {answer}")
        if runs == 0:
            failures.append("flooding hook: not ended at its time limit")
        if len(dropped) != runs or min(dropped, default=0) <= KEPT:
            failures.append(f"flooding hook: not one line a run counting more than {KEPT} dropped bytes: "
                            f"{dropped} in {runs} runs")
        if grown > runs * KEPT + 16384:
            failures.append(f"flooding hook: the host's standard error grew by {grown} bytes")
        if peak_after - peak_before > 16384:
            failures.append(f"flooding hook: the host's peak memory grew from {peak_before} to {peak_after} kB")
        print(f"flooding hook: {runs} runs, bytes dropped {dropped} in {FLOOD_LIMIT} s each, standard error "
              f"grew by {grown} bytes, peak memory {peak_before} -> {peak_after} kB")
    finally:
        os.remove(hook)
        with open(conf) as f:
            write(conf, f.read().replace(f'program_timeout="{FLOOD_LIMIT}"\n', ""))


def killed_host(appliance, args, failures):
    """Each case hangs one program of an arp_ignore set; the second host that
    runs it is killed with SIGKILL."""
    root = appliance.root
    hooks = os.path.join(root, "usr/quor/hooks/arp_ignore_change.d")
    script = os.path.join(root, "usr/libexec/net/interface_policy_routing.sh")
    pids = os.path.join(appliance.dir, "hung.pids")
    # The child leaves the group, unless an emulator runs the host: qemu-user
    # refuses the subreaper that reaches such a child.
    setsid = "" if emulated(args.host) else "setsid "
    hang = f'#!/bin/sh\n{setsid}sleep 1000 & echo $! >> {pids}\necho $$ >> {pids}\nwait\n'
    cases = [("policy-routing script", script), ("hook", os.path.join(hooks, "05-hangs"))]
    for name, path in cases:
        # A change of the switch runs both.
        arp_ignore = "false" if 'arp_ignore="yes"' in appliance.root_file("etc/quorinfo.conf") else "true"
        kept = open(path).read() if os.path.exists(path) else None
        write(path, hang, executable=True)
        try:
            if os.path.exists(pids):
                os.remove(pids)
            second = SecondHost(appliance, args)
            answer = []
            setter = threading.Thread(target=lambda: answer.append(
                set_over_unix(second.socket, arp_ignore=arp_ignore)))
            setter.start()
            started = lambda: os.path.exists(pids) and len(open(pids).read().split()) == 2
            if not await_true(started):
                failures.append(f"{name}: did not start: {answer}\n{second.log()[-2000:]}")
                second.stop()
                setter.join()
                continue
            hung = [int(p) for p in open(pids).read().split()]
            second.kill()
            setter.join()
            if answer and answer[0][0] != 0:
                failures.append(f"{name}: the killed host answered {answer}")
            left = []
            if not await_true(lambda: not living(appliance, hung), 10):
                left = living(appliance, hung)
                failures.append(f"{name}: processes {left} of {hung} outlived the host killed with SIGKILL")
            print(f"{name}: {len(hung) - len(left)} of {len(hung)} hung processes ended with the killed host")
        finally:
            if kept is None:
                os.remove(path)
            else:
                write(path, kept, executable=True)


def socket_inodes(pid):
    """The sockets process `pid` holds, by inode."""
    found = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except FileNotFoundError:
            continue
        if target.startswith("socket:["):
            found.add(target)
    return found


def programs_hold_no_connection(appliance, args, failures):
    """A hook hangs while clients are connected: neither it nor its keeper
    holds any socket of the host's (its listener, the connections), and the
    keeper is the keeper's own executable, not a copy of the host."""
    hook = os.path.join(appliance.root, "usr/quor/hooks/arp_ignore_change.d/05-holds")
    pids = os.path.join(appliance.dir, "holds.pids")
    # It holds on its first run alone: the set runs it again after the change.
    write(hook, f'#!/bin/sh\n[ -e {pids} ] && exit 0\necho $$ > {pids}.new && mv {pids}.new {pids}\n'
                'exec sleep 1000\n', executable=True)
    clients = []
    try:
        for i in range(4):
            c = socket.create_connection(("127.0.0.1", appliance.port), timeout=WAIT)
            if i % 2:
                c.sendall(b"GET /webapi/entry.cgi HTTP/1.1\r\n")  # with the HTTP layer
            clients.append(c)
        answer = []
        arp_ignore = "false" if 'arp_ignore="yes"' in appliance.root_file("etc/quorinfo.conf") else "true"
        setter = threading.Thread(target=lambda: answer.append(appliance.try_call("set", arp_ignore=arp_ignore)))
        setter.start()
        if not await_true(lambda: os.path.exists(pids)):
            failures.append(f"descriptors: the hook did not start: {answer}")
            setter.join()
            return
        host = host_pid(appliance, args.host)
        held = socket_inodes(host)
        run = descendants(host)
        shared = {p: socket_inodes(p) & held for p in run}
        exes = set(run.values())  # by name, which an emulator running them keeps too
        appliance.run("kill", "-KILL", open(pids).read().split()[0])
        setter.join()
        if any(shared.values()) or len(held) < 5:
            failures.append(f"descriptors: a program run holds the host's sockets: {shared} of {held}")
        if "program-keeper" not in exes or "quor-webapi" in exes:
            failures.append(f"descriptors: the run's processes are {exes}, not the keeper and the program")
        print(f"descriptors: {len(run)} processes of a run ({', '.join(sorted(exes))}) hold none of the host's "
              f"{len(held)} sockets")
    finally:
        for c in clients:
            c.close()
        os.remove(hook)


def rename_cut_short(appliance, args, failures):
    root = appliance.root
    hosts_name = lambda: (re.findall(r"^127\.0\.1\.1\t(\S+)$", appliance.root_file("etc/hosts"), re.M) or [""])[0]
    kernel = lambda: appliance.run("hostname").stdout.strip()
    before = kernel()
    with open(os.path.join(root, "etc/.hosts.lock"), "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        second = SecondHost(appliance, args)
        answer = []
        setter = threading.Thread(target=lambda: answer.append(set_over_unix(second.socket, server_name="renamed")))
        setter.start()
        kept = lambda: appliance.root_file("etc/hostname") == "renamed\n"
        if not await_true(kept):
            failures.append(f"rename: etc/hostname never changed: {answer}")
        second.kill()
        setter.join()
    state = (kernel(), hosts_name(), appliance.root_file("etc/hostname").strip())
    if state != (before, before, "renamed"):
        failures.append(f"rename: not cut short after the first file (kernel, hosts, etc/hostname): {state}")
    third = SecondHost(appliance, args)
    state = (kernel(), hosts_name())
    if state != ("renamed", "renamed"):
        failures.append(f"rename: after the next start, kernel and hosts line are {state}")
    if "a host name change was cut short: completed" not in third.log():
        failures.append("rename: the completion was not logged:\n" + third.log()[-2000:])
    third.stop()
    print(f"rename cut short: {before} -> renamed completed at the next start: kernel, hosts line {state}")


def main():
    args = arguments()
    failures = []
    with Appliance(args, prefix="quor-fault.") as appliance:
        for case in (flooding_hook, programs_hold_no_connection, killed_host, rename_cut_short):
            case(appliance, args, failures)
        if failures:
            print(appliance.log()[-3000:].replace("\0", ""))
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
