#!/usr/bin/env python3
"""Floods a hostile client on the LAN would try, each against a fresh
appliance on the host's default limits, while a well-behaved client asks for
"get" from another address and, where the flood shares its address, from
the same one. Each well-behaved client must have at least 95 % of its
answers, each within ANSWER_LIMIT seconds; the host must still serve after
the flood. Prints per case the fraction answered, the p99 and the host's
resident memory after the flood, for the record (no timed assertion).

  churn          64 connections from 4 addresses, each closed and reopened
                 within 250 ms; also a client whose headers take 0.4 s
  trickled-body  64 bodies of 60,000 bytes trickled from 4 addresses
  test-internet  64 test_internet calls at a time from 4 addresses, in a loop
  one-address    16 silent or trickling connections from the client's own
                 address, reopened as soon as they close; also with a token,
                 its holders on that address and another
  descriptors    the host under a limit of 40 descriptors, 80 idle connections
  framing        ambiguous header blocks, one after the other
  slowhttptest   slow headers, slow body and slow reading (-H, -B, -X)"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True  # keep the source folder clean
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from sandboxed import Appliance, arguments, connect_from, read_until_closed  # noqa: E402

ANSWER_LIMIT = 2.0   # seconds a well-behaved request may take to count as answered
FLOOD_SECONDS = 3
GOAL = 0.95
ENTRY = "/webapi/entry.cgi?api=QUOR.Core.Network&version=1&method="
GET = (f"GET {ENTRY}get HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n").encode()
TOKEN = "catalogue-token-0123456789"
WITH_TOKEN = GET.replace(b"\r\n\r\n", f"\r\nAuthorization: Bearer {TOKEN}\r\n\r\n".encode())


def try_get(port, source, slow=0.0, token=False):
    """(seconds a successful get took, "") or (None, what went wrong); `slow`
    spreads the headers."""
    request = WITH_TOKEN if token else GET
    start = time.monotonic()
    try:
        with connect_from(port, source, ANSWER_LIMIT) as s:
            if slow:
                half = len(request) // 2
                s.sendall(request[:half])
                time.sleep(slow)
                s.sendall(request[half:])
            else:
                s.sendall(request)
            data = read_until_closed(s)
    except OSError as e:
        return None, f"{type(e).__name__} after {time.monotonic() - start:.2f} s"
    took = time.monotonic() - start
    if not (data.startswith(b"HTTP/1.1 200") and b'"success":true' in data):
        return None, (data.split(b"\r\n", 1)[0].decode("latin-1") or "no answer") + f" after {took:.2f} s"
    if took > ANSWER_LIMIT + slow:
        return None, f"answered after {took:.2f} s"
    return took, ""


def good_get(port, source, slow=0.0, token=False):
    """Seconds a successful get took, or None."""
    return try_get(port, source, slow, token)[0]


class Client(threading.Thread):
    """A well-behaved client: a get every 50 ms until stopped."""

    def __init__(self, port, source, slow=0.0, token=False):
        super().__init__()
        self.port, self.source, self.slow, self.token = port, source, slow, token
        self.results = []
        self.misses = []  # what went wrong with each request not answered
        self.stop = threading.Event()

    def run(self):
        while not self.stop.is_set():
            took, why = try_get(self.port, self.source, self.slow, self.token)
            self.results.append(took)
            if why:
                self.misses.append(why)
            self.stop.wait(0.05)

    def summary(self):
        times = sorted(t for t in self.results if t is not None)
        p99 = times[min(len(times) - 1, int(len(times) * 0.99))] * 1000 if times else float("nan")
        return len(times), len(self.results), p99


def host_rss_kib(launcher):
    """The resident memory of the quor-webapi process below `launcher`."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                with open(f"/proc/{entry}/comm") as f:
                    parents[int(entry)] = (int(fields[1]), f.read().strip())
            except OSError:
                pass
    for pid, (_, name) in parents.items():
        p = pid
        while name == "quor-webapi" and p in parents and p != launcher:
            p = parents[p][0]
        if name == "quor-webapi" and p == launcher:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        return int(line.split()[1])
    return 0


def churn(port, stop):
    sources = [f"127.0.0.{i}" for i in range(2, 6)]

    def one(source):
        while not stop.is_set():
            try:
                s = connect_from(port, source)
                s.send(GET[:10])
                time.sleep(0.15)  # never old enough for an age rule
                s.close()
            except OSError:
                time.sleep(0.01)
    return [threading.Thread(target=one, args=(src,)) for src in sources for _ in range(16)]


def trickled_body(port, stop):
    head = (f"POST {ENTRY}set HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 60000\r\n\r\n").encode()

    def one(source):
        while not stop.is_set():
            try:
                with connect_from(port, source) as s:
                    s.sendall(head)
                    while not stop.wait(1):
                        s.send(b"a")
            except OSError:
                time.sleep(0.05)
    return [threading.Thread(target=one, args=(f"127.0.0.{2 + i % 4}",)) for i in range(64)]


def test_internet(port, stop):  # 64 at a time, from 4 addresses
    request = (f"GET {ENTRY}test_internet HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n").encode()

    def one(source):
        while not stop.is_set():
            try:
                with connect_from(port, source, 30) as s:
                    s.sendall(request)
                    read_until_closed(s)
            except OSError:
                time.sleep(0.05)
    return [threading.Thread(target=one, args=(f"127.0.0.{2 + i % 4}",)) for i in range(64)]


def one_address(port, stop):
    def one(trickle):
        while not stop.is_set():
            try:
                with connect_from(port, "127.0.0.1", 30) as s:
                    for i in range(len(GET) - 4 if trickle else 0):
                        if stop.wait(0.3):
                            return
                        s.send(GET[i:i + 1])
                    read_until_closed(s)  # until the host closes it
            except OSError:
                time.sleep(0.01)
    return [threading.Thread(target=one, args=(i % 2 == 0,)) for i in range(16)]


def idle(port, stop):
    held = []

    def hold():
        for _ in range(80):
            try:
                held.append(connect_from(port, "127.0.0.2"))
            except OSError:
                pass
        stop.wait()
        for s in held:
            s.close()
    return [threading.Thread(target=hold)]


FRAMING = [b"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", b"Transfer-Encoding: identity\r\n",
           b"Host: 127.0.0.2\r\n", b"Origin: http://a\r\nOrigin: http://b\r\n", b"X-A: a\x01b\r\n"]


def framing(port, stop):
    def one():
        while not stop.is_set():
            for extra in FRAMING:
                try:
                    with connect_from(port, "127.0.0.2") as s:
                        s.sendall(f"POST {ENTRY}get HTTP/1.1\r\nHost: 127.0.0.1\r\n".encode() + extra + b"\r\n")
                        read_until_closed(s)
                except OSError:
                    pass
    return [threading.Thread(target=one) for _ in range(4)]


def slowhttptest(mode):
    def start(port, stop):
        url = f"http://127.0.0.1:{port}{ENTRY}get"
        common = ["slowhttptest", "-c", "300", "-i", "1", "-r", "100", "-l", str(FLOOD_SECONDS + 1), "-p", "3"]
        if mode == "-X":
            cmd = common + ["-X", "-k", "2", "-n", "1", "-w", "1", "-y", "8", "-z", "1", "-u", f"http://127.0.0.1:{port}/"]
        elif mode == "-B":
            cmd = common + ["-B", "-t", "POST", "-s", "60000", "-u", url]
        else:
            cmd = common + ["-H", "-u", url]

        def run():
            proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            stop.wait()
            proc.terminate()
            proc.wait()
        return [threading.Thread(target=run)]
    return start


def limited(args, folder):
    """`args` with the host started under a limit of 40 descriptors."""
    wrapper = os.path.join(folder, "limited-host")
    with open(wrapper, "w") as f:
        f.write(f'#!/bin/sh\nexec prlimit --nofile=40:40 -- "{args.host}" "$@"\n')
    os.chmod(wrapper, 0o755)
    copy = argparse.Namespace(**vars(args))
    copy.host = wrapper
    return copy


# name, flood, clients (source, seconds the headers take), extra fixture arguments
CASES = [
    ("churn", churn, [("127.0.0.1", 0), ("127.0.0.9", 0.4)], {}),
    ("trickled-body", trickled_body, [("127.0.0.1", 0)], {}),
    ("test-internet", test_internet, [("127.0.0.1", 0)], {}),
    ("one-address", one_address, [("127.0.0.1", 0)], {}),
    ("one-address, token", one_address, [("127.0.0.1", 0), ("127.0.0.2", 0)], {"token": True}),
    ("descriptors", idle, [("127.0.0.1", 0)], {"limited": True}),
    ("framing", framing, [("127.0.0.1", 0)], {}),
    ("slowhttptest -H", slowhttptest("-H"), [("127.0.0.1", 0)], {}),
    ("slowhttptest -B", slowhttptest("-B"), [("127.0.0.1", 0)], {}),
    ("slowhttptest -X", slowhttptest("-X"), [("127.0.0.1", 0)], {}),
]


def run_case(args, name, flood, clients, extra):
    failures = []
    folder = tempfile.mkdtemp(prefix="quor-fault.")
    host_args = ()
    if extra.get("limited"):
        args = limited(args, folder)
    if extra.get("token"):
        path = os.path.join(folder, "token")
        with open(os.open(path, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write(TOKEN + "\n")
        os.chmod(folder, 0o755)  # the host may run as another user in the sandbox
        host_args = ("--token-file", path)
    try:
        return run_in(args, name, flood, clients, failures, host_args, bool(extra.get("token")))
    finally:
        shutil.rmtree(folder)


def run_in(args, name, flood, clients, failures, host_args, token):
    with Appliance(args, host_args=host_args, prefix="quor-fault.") as host:
        stop = threading.Event()
        attackers = flood(host.port, stop)
        for a in attackers:
            a.start()
        time.sleep(0.5)  # the flood is in place
        good = [Client(host.port, source, slow, token) for source, slow in clients]
        for c in good:
            c.start()
        time.sleep(FLOOD_SECONDS)
        for c in good:
            c.stop.set()
            c.join()
        rss = host_rss_kib(host.proc.pid)
        stop.set()
        for a in attackers:
            a.join()
        for c in good:
            answered, total, p99 = c.summary()
            print(f"{name}: client {c.source}{' with the token' if c.token else ''} (headers over {c.slow} s) "
                  f"{answered}/{total} answered, "
                  f"p99 {p99:.1f} ms; host RSS {rss} KiB"
                  f"{'; missed: ' + '; '.join(c.misses[:5]) if c.misses else ''}", flush=True)
            if total == 0 or answered < GOAL * total:
                failures.append(f"{name}: client {c.source} got {answered} of {total} answers "
                                f"({'; '.join(c.misses[:5])})")
        if good_get(host.port, "127.0.0.1", token=token) is None:
            failures.append(f"{name}: no get answered after the flood")
        if name == "descriptors" and "out of file descriptors" not in host.log() and \
                "connection limit" not in host.log():
            failures.append(f"{name}: nothing logged of the exhausted descriptors")
        if failures:
            print(host.log()[-2000:])
    return failures


def main():
    args = arguments()
    failures = []
    for name, flood, clients, extra in CASES:
        if name.startswith("slowhttptest") and not shutil.which("slowhttptest"):
            failures.append("slowhttptest is missing (tools/install-deps.sh)")
            continue
        failures += run_case(args, name, flood, clients, extra)
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
