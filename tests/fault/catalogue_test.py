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
  descriptors    the host under a limit of 40 descriptors, 80 idle connections;
                 also one silent client reopening its connection at once
  framing        ambiguous header blocks, one after the other
  slowhttptest   slow headers, slow body and slow reading (-H, -B, -X)
  test-internet-1100, set-1100
                 1,100 keep-alive connections from 20 addresses, each asking
                 test_internet (or set) again as soon as it is answered
  guesser-with-holder
                 over HTTPS, 200 connections sending a wrong token from the
                 address of the client that has the right one (a NAT)
  plain-on-tls   plain HTTP to the HTTPS port, which must say to use https://

The big floods run in a process of their own (asyncio), so that their
Python holds up no well-behaved client. QUOR_CATALOGUE_CASES (names,
comma-separated) runs some cases only, QUOR_CATALOGUE_ROUNDS times each
(default 1)."""
import argparse
import asyncio
import json
import os
import re
import resource
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True  # keep the source folder clean
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from sandboxed import Appliance, arguments, connect_from, descendants, read_until_closed  # noqa: E402

ANSWER_LIMIT = 2.0   # seconds a well-behaved request may take to count as answered
FLOOD_SECONDS = 3
GOAL = 0.95
ENTRY = "/webapi/entry.cgi?api=QUOR.Core.Network&version=1&method="
GET = (f"GET {ENTRY}get HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n").encode()
TOKEN = "catalogue-token-0123456789"
WITH_TOKEN = GET.replace(b"\r\n\r\n", f"\r\nAuthorization: Bearer {TOKEN}\r\n\r\n".encode())
PLAIN_SENTENCE = b"This port speaks HTTPS only: use https://"


def tls_context():
    """A client's TLS, trusting the test's own certificate without checking it."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


def connect(port, source, timeout, tls):
    s = connect_from(port, source, timeout)
    return tls_context().wrap_socket(s) if tls else s


def try_get(port, source, slow=0.0, token=False, tls=False):
    """(seconds a successful get took, "") or (None, what went wrong); `slow`
    spreads the headers."""
    request = WITH_TOKEN if token else GET
    start = time.monotonic()
    try:
        with connect(port, source, ANSWER_LIMIT, tls) as s:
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


def good_get(port, source, slow=0.0, token=False, tls=False):
    """Seconds a successful get took, or None."""
    return try_get(port, source, slow, token, tls)[0]


class Client(threading.Thread):
    """A well-behaved client: a get every 50 ms until stopped."""

    def __init__(self, port, source, slow=0.0, token=False, tls=False):
        super().__init__()
        self.port, self.source, self.slow, self.token, self.tls = port, source, slow, token, tls
        self.results = []
        self.misses = []  # what went wrong with each request not answered
        self.stop = threading.Event()

    def run(self):
        while not self.stop.is_set():
            took, why = try_get(self.port, self.source, self.slow, self.token, self.tls)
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
    for pid, name in descendants(launcher).items():
        if name == "quor-webapi":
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


class InProcess(threading.Thread):
    """A flood of `connections` keep-alive connections in a process of its own
    (this script with --flood), from the `sources` in turn; each sends the
    next of `requests` as soon as its answer is in, and connects again when
    the host closes it."""

    def __init__(self, port, stop, requests, connections, sources, tls):
        super().__init__()
        self.stop = stop
        self.ready = threading.Event()
        self.config = {"port": port, "requests": [r.decode("latin-1") for r in requests],
                       "connections": connections, "sources": sources, "tls": tls}

    def run(self):
        # At the lowest priority: an attacker on the LAN spends its own
        # processors, not the appliance's, which here are one machine's.
        proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--flood"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                preexec_fn=lambda: os.nice(19))
        proc.stdin.write(json.dumps(self.config))
        proc.stdin.close()
        proc.stdout.readline()  # every connection tried once
        self.ready.set()
        self.stop.wait()
        proc.terminate()
        proc.wait()


def flood_process(config):
    """The --flood process: runs the flood of InProcess until terminated."""
    requests = [r.encode("latin-1") for r in config["requests"]]
    sources, count = config["sources"], config["connections"]
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != resource.RLIM_INFINITY and soft < count + 64:
        resource.setrlimit(resource.RLIMIT_NOFILE, (count + 64 if hard == resource.RLIM_INFINITY
                                                    else min(hard, count + 64), hard))
    context = tls_context() if config["tls"] else None
    tried = set()

    def try_once(i):
        if i not in tried:
            tried.add(i)
            if len(tried) == count:
                print("ready", flush=True)

    async def one(i):
        sent = i
        while True:
            try:
                reader, writer = await asyncio.open_connection(
                    "127.0.0.1", config["port"], ssl=context, local_addr=(sources[i % len(sources)], 0))
            except OSError:
                try_once(i)
                await asyncio.sleep(0.05)
                continue
            try_once(i)
            try:
                while True:
                    writer.write(requests[sent % len(requests)])
                    sent += 1
                    head = await reader.readuntil(b"\r\n\r\n")
                    length = re.search(rb"\r\nContent-Length: (\d+)", head)
                    if length:
                        await reader.readexactly(int(length.group(1)))
                    if b"\r\nConnection: close" in head:
                        break
            except (OSError, asyncio.IncompleteReadError, asyncio.LimitOverrunError):
                pass
            writer.close()

    async def everything():
        await asyncio.gather(*(one(i) for i in range(count)))
    asyncio.run(everything())


def looping(requests, connections=1100, sources=tuple(f"127.0.0.{2 + i}" for i in range(20)), tls=False):
    def start(port, stop):
        return [InProcess(port, stop, requests, connections, list(sources), tls)]
    return start


def keep_alive(method, params=""):
    return f"GET {ENTRY}{method}{params} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()


WRONG_TOKEN = WITH_TOKEN.replace(TOKEN.encode(), b"a-wrong-token-of-a-guesser").replace(b"Connection: close\r\n", b"")


def silent_reconnecting(port, stop):
    """One client that sends nothing and connects again as soon as the host
    closes its connection."""
    def hold():
        while not stop.is_set():
            try:
                with connect_from(port, "127.0.0.2", 0.2) as s:
                    while not stop.is_set():
                        try:
                            if s.recv(1) == b"":
                                break
                        except socket.timeout:
                            pass
            except OSError:
                pass
    return [threading.Thread(target=hold)]


class PlainOnTls(threading.Thread):
    """16 clients speaking plain HTTP to the HTTPS port, one request after
    the other; each must be told to use https://."""

    def __init__(self, port, stop):
        super().__init__()
        self.port, self.stop = port, stop
        self.told, self.not_told = 0, []

    def run(self):
        request = f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\n\r\n".encode()

        def one():
            while not self.stop.is_set():
                try:
                    with connect_from(self.port, "127.0.0.2", 5) as s:
                        s.sendall(request)
                        answer = read_until_closed(s)
                except OSError as e:
                    answer = repr(e).encode()
                if PLAIN_SENTENCE + f"127.0.0.1:{self.port}/".encode() in answer:
                    self.told += 1
                else:
                    self.not_told.append(answer[:80])
        threads = [threading.Thread(target=one) for _ in range(16)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    def failures(self):
        print(f"plain-on-tls: {self.told} plain requests told to use https://, {len(self.not_told)} not")
        if self.not_told or not self.told:
            return [f"plain HTTP to the HTTPS port: {self.told} told to use https://, not {self.not_told[:3]}"]
        return []


def plain_on_tls(port, stop):
    return [PlainOnTls(port, stop)]


def with_tls(folder):
    """Host arguments for HTTPS on the loopback listener, with a certificate
    made here."""
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)
    os.chmod(folder, 0o755)  # the host may run as another user in the sandbox
    return ("--tls-cert", cert, "--tls-key", key)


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
    ("test-internet-1100", looping([keep_alive("test_internet")]), [("127.0.0.1", 0)], {}),
    ("set-1100", looping([keep_alive("set", "&arp_ignore=true"), keep_alive("set", "&arp_ignore=false")]),
     [("127.0.0.1", 0)], {}),
    ("guesser-with-holder", looping([WRONG_TOKEN], 200, ["127.0.0.1"], tls=True), [("127.0.0.1", 0)],
     {"token": True, "tls": True}),
    ("descriptors-reconnecting", silent_reconnecting, [("127.0.0.1", 0.2)], {"limited": True}),
    ("plain-on-tls", plain_on_tls, [("127.0.0.1", 0)], {"tls": True}),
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
    if extra.get("tls"):
        host_args += with_tls(folder)
    try:
        return run_in(args, name, flood, clients, failures, host_args, bool(extra.get("token")),
                      bool(extra.get("tls")))
    finally:
        shutil.rmtree(folder)


def run_in(args, name, flood, clients, failures, host_args, token, tls):
    with Appliance(args, host_args=host_args, prefix="quor-fault.") as host:
        stop = threading.Event()
        attackers = flood(host.port, stop)
        for a in attackers:
            a.start()
        for a in attackers:
            if hasattr(a, "ready") and not a.ready.wait(60):
                failures.append(f"{name}: the flood did not come up")
        time.sleep(0.5)  # the flood is in place
        good = [Client(host.port, source, slow, token, tls) for source, slow in clients]
        for c in good:
            c.start()
        time.sleep(FLOOD_SECONDS)
        for c in good:
            c.stop.set()
            c.join()
        rss = host_rss_kib(host.proc.pid)
        log = host.log()
        stop.set()
        for a in attackers:
            a.join()
            failures += a.failures() if hasattr(a, "failures") else []
        for c in good:
            answered, total, p99 = c.summary()
            print(f"{name}: client {c.source}{' with the token' if c.token else ''} (headers over {c.slow} s) "
                  f"{answered}/{total} answered, "
                  f"p99 {p99:.1f} ms; host RSS {rss} KiB"
                  f"{'; missed: ' + '; '.join(c.misses[:5]) if c.misses else ''}", flush=True)
            if total == 0 or answered < GOAL * total:
                failures.append(f"{name}: client {c.source} got {answered} of {total} answers "
                                f"({'; '.join(c.misses[:5])})")
        # What the host answered meanwhile, from its access lines (those a
        # full standard error dropped aside), for the record.
        statuses = {}
        for status in re.findall(r" http=(\d+) ", log):
            statuses[status] = statuses.get(status, 0) + 1
        print(f"{name}: the host logged {sum(statuses.values())} answers, by status "
              f"{dict(sorted(statuses.items()))}", flush=True)
        # A host built with the sanitizers says so before it ends.
        if host.proc.poll() is not None or "Sanitizer" in log or "runtime error:" in log:
            failures.append(f"{name}: the host ended or its sanitizers found an error")
        if good_get(host.port, "127.0.0.1", token=token, tls=tls) is None:
            failures.append(f"{name}: no get answered after the flood")
        if name == "descriptors" and "out of file descriptors" not in host.log() and \
                "connection limit" not in host.log():
            failures.append(f"{name}: nothing logged of the exhausted descriptors")
        if name.startswith("descriptors") and "the descriptor limit of 40 (hard 40) leaves 8 connections" \
                not in host.log():
            failures.append(f"{name}: the fitted budget was not logged")
        if failures:
            print(host.log()[-2000:])
    return failures


def main():
    if sys.argv[1:] == ["--flood"]:
        return flood_process(json.load(sys.stdin))
    args = arguments()
    failures = []
    only = [n for n in os.environ.get("QUOR_CATALOGUE_CASES", "").split(",") if n]
    unknown = set(only) - {case[0] for case in CASES}
    if unknown:
        print(f"no such case: {', '.join(sorted(unknown))}")
        return 1
    rounds = int(os.environ.get("QUOR_CATALOGUE_ROUNDS", "1"))
    for name, flood, clients, extra in CASES:
        if only and name not in only:
            continue
        if name.startswith("slowhttptest") and not shutil.which("slowhttptest"):
            failures.append("slowhttptest is missing (tools/install-deps.sh)")
            continue
        for turn in range(rounds):
            if rounds > 1:
                print(f"{name}: round {turn + 1} of {rounds}", flush=True)
            failures += run_case(args, name, flood, clients, extra)
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
