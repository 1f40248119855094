#!/usr/bin/env python3
"""A request flood with slow and half-open connections, the host on its
default limits: connections that never send, requests dribbled a byte at a
time, one address opening more connections than its limit, and a burst of
fast "get" requests. Meanwhile a well-behaved client on another address gets
every one of its answers, and the host is still serving afterwards.

Each flood comes from its own loopback address, so that the per-address
limit (16) applies to it and not to the well-behaved client; all together
they stay under the host's 64 connections."""
import os
import socket
import sys
import threading
import time

sys.dont_write_bytecode = True  # keep the source folder clean
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from sandboxed import Appliance, arguments  # noqa: E402

IDLE = {"127.0.0.2": 8, "127.0.0.3": 8, "127.0.0.4": 8}
SLOW_ADDRESS, SLOW = "127.0.0.5", 8
GREEDY_ADDRESS, GREEDY = "127.0.0.6", 30
PER_ADDRESS = 16
BURST_ADDRESS, BURST_THREADS, BURST_REQUESTS = "127.0.0.7", 3, 150
GOOD_REQUESTS = 40
GET = (b"GET /webapi/entry.cgi?api=QUOR.Core.Network&version=1&method=get HTTP/1.1\r\n"
       b"Host: 127.0.0.1\r\n\r\n")


def connect(port, source):
    s = socket.create_connection(("127.0.0.1", port), timeout=10, source_address=(source, 0))
    return s


def closed(s):
    """True when the host closed or reset the connection, or refused it with 503."""
    s.setblocking(False)
    try:
        data = s.recv(65536)
        return data == b"" or data.startswith(b"HTTP/1.1 503")
    except BlockingIOError:
        return False
    except OSError:
        return True


def exchange(port, source):
    """One get on a fresh connection; True when answered with a success."""
    try:
        with connect(port, source) as s:
            s.sendall(GET.replace(b"HTTP/1.1\r\n", b"HTTP/1.1\r\nConnection: close\r\n", 1))
            data = b""
            while chunk := s.recv(65536):
                data += chunk
        return data.startswith(b"HTTP/1.1 200") and b'"success":true' in data
    except OSError:
        return False


def main():
    args = arguments()
    failures = []
    held = []
    with Appliance(args, host_args=("--per-ip-connections", str(PER_ADDRESS)), prefix="quor-fault.") as host:
        port = host.port
        for source, count in IDLE.items():
            held += [connect(port, source) for _ in range(count)]
        # Connections past the limit are refused or closed; the first 16 stay.
        greedy = []
        for _ in range(GREEDY):
            try:
                greedy.append(connect(port, GREEDY_ADDRESS))
            except OSError:
                pass
        held += greedy
        slow = [connect(port, SLOW_ADDRESS) for _ in range(SLOW)]
        held += slow
        stop = threading.Event()

        def dribble():
            for i in range(len(GET) - 4):  # never finishes the header block
                if stop.is_set():
                    return
                for s in slow:
                    try:
                        s.send(GET[i:i + 1])
                    except OSError:
                        pass
                time.sleep(0.05)

        burst_ok = []

        def burst():
            for _ in range(BURST_REQUESTS):
                burst_ok.append(exchange(port, BURST_ADDRESS))

        workers = [threading.Thread(target=dribble)] + \
                  [threading.Thread(target=burst) for _ in range(BURST_THREADS)]
        for w in workers:
            w.start()
        good = []
        for _ in range(GOOD_REQUESTS):
            good.append(exchange(port, "127.0.0.1"))
            time.sleep(0.1)
        dropped = sum(1 for s in greedy if closed(s))
        if GREEDY - dropped > PER_ADDRESS:
            failures.append(f"{GREEDY - dropped} connections of one address stayed open "
                            f"(limit {PER_ADDRESS})")
        stop.set()
        for w in workers:
            w.join()
        if not all(good):
            failures.append(f"well-behaved client: {good.count(False)} of {GOOD_REQUESTS} "
                            "requests unanswered during the flood")
        if burst_ok.count(True) == 0:
            failures.append("no request of the burst was answered")
        for s in held:
            s.close()
        status, answer = host.try_call("get")
        if status != 200 or answer.get("success") is not True:
            failures.append(f"get after the flood: {status} {answer}")
        if failures:
            print(host.log()[-3000:])
        print(f"flood: {len(held)} idle, greedy and slow connections made, "
              f"{dropped} of the greedy ones dropped by the host, burst "
              f"{burst_ok.count(True)}/{len(burst_ok)} answered, well-behaved client "
              f"{good.count(True)}/{GOOD_REQUESTS}")
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
