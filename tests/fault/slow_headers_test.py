#!/usr/bin/env python3
"""Slow headers: more connections than the host's limits allow, from eight
loopback addresses (127.0.0.2-9), each trickling its header block a byte a
second so that no idle timeout ever ends it. Meanwhile a well-behaved client
on 127.0.0.1 sends its requests; each must be answered with a success.
A connection past an address's limit takes the place of one of that
address's whose request is not being handled, the host logs which limit and which
address, and the slow connections are closed once their header deadline
has passed.

Prints, for the record, how many of the well-behaved client's requests were
answered and how long they took."""
import os
import sys
import threading
import time

sys.dont_write_bytecode = True  # keep the source folder clean
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from sandboxed import Appliance, arguments, connect_from, read_until_closed  # noqa: E402

ATTACKERS = [f"127.0.0.{i}" for i in range(2, 10)]
PER_ADDRESS = 20          # above the host's limit of 16 per address
HEADER_TIMEOUT = 3        # seconds, given to the host
GOOD_REQUESTS = 30
GOOD_INTERVAL = 0.25      # seconds between the well-behaved client's requests
GOOD_TIMEOUT = 2          # seconds the well-behaved client waits for an answer
GET = (b"GET /webapi/entry.cgi?api=QUOR.Core.Network&version=1&method=get HTTP/1.1\r\n"
       b"Host: 127.0.0.1\r\nConnection: close\r\n\r\n")
SLOW = GET.replace(b"Connection: close\r\n\r\n", b"X-Slow: " + b"a" * 200)


def good_request(port):
    """(answered with a success, seconds taken)."""
    start = time.monotonic()
    try:
        with connect_from(port, "127.0.0.1", GOOD_TIMEOUT) as s:
            s.sendall(GET)
            data = read_until_closed(s)
    except OSError:
        data = b""
    ok = data.startswith(b"HTTP/1.1 200") and b'"success":true' in data
    return ok, time.monotonic() - start


def main():
    args = arguments()
    failures = []
    with Appliance(args, host_args=("--header-timeout", str(HEADER_TIMEOUT), "--per-ip-connections", "16"),
                   prefix="quor-fault.") as host:
        port = host.port
        slow = []
        refused = []  # (address, reply) of connections answered at once
        for source in ATTACKERS:
            for _ in range(PER_ADDRESS):
                try:
                    slow.append((source, connect_from(port, source, 10)))
                except OSError:
                    pass
        stop = threading.Event()

        def trickle():
            i = 0
            while not stop.is_set() and i < len(SLOW):
                for entry in list(slow):
                    try:
                        entry[1].send(SLOW[i:i + 1])
                    except OSError:
                        pass
                i += 1
                stop.wait(1)

        trickler = threading.Thread(target=trickle)
        trickler.start()
        time.sleep(0.5)  # the attack is in place
        good = []
        for _ in range(GOOD_REQUESTS):
            good.append(good_request(port))
            time.sleep(GOOD_INTERVAL)
        stop.set()
        trickler.join()

        # What each attacking connection got: a closed connection, for
        # those displaced and those past their deadline alike.
        answers = {}
        deadline = time.monotonic() + HEADER_TIMEOUT + 2
        for source, s in slow:
            s.settimeout(max(0.01, deadline - time.monotonic()))
            reply = read_until_closed(s)
            s.close()
            status = reply[9:12].decode(errors="replace") if reply.startswith(b"HTTP/1.1 ") else "none"
            answers[status] = answers.get(status, 0) + 1
            if status == "503":
                refused.append((source, reply))
        answered = [t for ok, t in good if ok]
        times = sorted(t for _, t in good)
        print(f"slow headers: {len(slow)} slow connections from {len(ATTACKERS)} addresses; "
              f"well-behaved client {len(answered)}/{GOOD_REQUESTS} answered, "
              f"median {times[len(times) // 2] * 1000:.0f} ms, slowest {times[-1] * 1000:.0f} ms; "
              f"attackers' replies by status {answers}")
        if len(answered) != GOOD_REQUESTS:
            failures.append(f"well-behaved client: {GOOD_REQUESTS - len(answered)} of {GOOD_REQUESTS} "
                            "requests unanswered during the attack")
        log = host.log()
        if refused:
            failures.append(f"{len(refused)} connections answered 503 where an older one could give its place")
        # One line a second at most, counting the others.
        if not any(f"connection limit of 16 per address reached for {a}; closed " in log
                   for a in ATTACKERS):
            failures.append("no log line names the per-address limit and a flooding address")
        if answers.get("none", 0) == 0:
            failures.append("no slow connection was closed at its header deadline")
        status, answer = host.try_call("get")
        if status != 200 or answer.get("success") is not True:
            failures.append(f"get after the attack: {status} {answer}")
        if failures:
            print(host.log()[-3000:])
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
