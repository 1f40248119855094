#!/usr/bin/env python3
"""Many concurrent "set" requests through the host, each toggling both
switches and setting name servers of its own, while "get" requests keep
coming: every request is answered, no key of the configuration file is lost,
the final file, resolver and switches are those of the request applied last
(the one whose name servers remain), and the host keeps serving."""
import os
import random
import re
import sys
import threading
import time

sys.dont_write_bytecode = True  # keep the source folder clean
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from sandboxed import Appliance, arguments  # noqa: E402

CLIENTS = 8
SETS_PER_CLIENT = 12
BUSY = 120  # the host's code when a client's share of handler threads is taken


def polite_call(host, retries, method, **params):
    """As a client honouring the host's 503 and Retry-After: eight setters and
    a reader from one address are more than that address's share of handler
    threads, and a request that waits past its limit is asked to come back."""
    for _ in range(30):
        status, answer = host.try_call(method, **params)
        if status != 503 or (answer.get("error") or {}).get("code") != BUSY:
            return status, answer
        retries.append(method)
        time.sleep(1)  # the Retry-After the host sends
    return status, answer


def main():
    args = arguments()
    failures = []
    with Appliance(args, prefix="quor-fault.") as host:
        before = host.root_file("etc/quorinfo.conf")
        wanted = {}
        for n in range(CLIENTS * SETS_PER_CLIENT):
            wanted[f"203.0.113.{n + 1}"] = {
                "arp_ignore": random.choice((True, False)),
                "multi_gateway": random.choice((True, False)),
                "secondary": f"198.51.100.{n + 101}",
            }
        primaries = list(wanted)
        done = threading.Event()
        retries = []

        def setter(k):
            for primary in primaries[k::CLIENTS]:
                w = wanted[primary]
                status, answer = polite_call(
                    host, retries, "set", dns_manual="true", dns_primary=primary, dns_secondary=w["secondary"],
                    arp_ignore="true" if w["arp_ignore"] else "false",
                    multi_gateway="true" if w["multi_gateway"] else "false")
                if status != 200 or answer.get("success") is not True:
                    failures.append(f"set {primary}: {status} {answer}")

        def getter():
            while not done.is_set():
                status, answer = polite_call(host, retries, "get")
                if status != 200 or answer.get("success") is not True:
                    failures.append(f"get during the sets: {status} {answer}")

        threads = [threading.Thread(target=setter, args=(k,)) for k in range(CLIENTS)]
        reader = threading.Thread(target=getter)
        reader.start()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        done.set()
        reader.join()

        servers = re.findall(r"^nameserver\s+(\S+)", host.root_file("etc/resolv.conf"), re.M)
        if len(servers) != 2 or servers[0] not in wanted or wanted[servers[0]]["secondary"] != servers[1]:
            failures.append(f"resolver holds no request's pair: {servers}")
        else:
            last = wanted[servers[0]]
            text = lambda on: "yes" if on else "no"
            expected = re.sub(r'^dns_mode=".*"$', 'dns_mode="static"', before, flags=re.M)
            expected = re.sub(r'^arp_ignore=".*"$', f'arp_ignore="{text(last["arp_ignore"])}"',
                              expected, flags=re.M)
            expected = re.sub(r'^multi_gateway=".*"$',
                              f'multi_gateway="{text(last["multi_gateway"])}"', expected, flags=re.M)
            after = host.root_file("etc/quorinfo.conf")
            if after != expected:
                differ = sorted(set(expected.splitlines()) ^ set(after.splitlines()))
                failures.append(f"configuration file is not the last request's ({servers[0]}); "
                                f"lines that differ: {differ}\n"
                                f"--- expected\n{expected}--- found\n{after}")
            switch = host.run("cat", "/proc/sys/net/ipv4/conf/all/arp_ignore").stdout.strip()
            if switch != ("1" if last["arp_ignore"] else "0"):
                failures.append(f"kernel arp_ignore {switch} is not the last request's")
            status, answer = host.call("get", post=True)
            data = answer.get("data", {})
            got = (data.get("dns_primary"), data.get("dns_secondary"), data.get("arp_ignore"),
                   data.get("multi_gateway"))
            if status != 200 or got != (servers[0], servers[1], last["arp_ignore"],
                                        last["multi_gateway"]):
                failures.append(f"final get: {status} {answer}")
        if failures:
            print(host.log()[-3000:])
    for f in failures[:20]:
        print("FAIL:", f)
    print(f"concurrent_set: {CLIENTS * SETS_PER_CLIENT} sets from {CLIENTS} clients, "
          f"{len(retries)} asked to come back, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
