#!/usr/bin/env python3
"""The system test's network: a LAN and an internet in a namespace of its own.

A peer network namespace is joined by a veth pair to the namespace the
machine under test lives in (a container's own, or one that holds a VM's tap
and bridges it). The peer is the LAN's gateway, runs dnsmasq as its DHCP
server and name server, and plays the three public hosts. Each part can be
switched off, as a test needs:

    gateway       192.0.2.1/24 on the peer's end, IPv4 forwarding on
    name servers  192.0.2.53 and 192.0.2.54 (answer ping and DNS, or neither)
    DHCP          192.0.2.100-199, router 192.0.2.1, the name servers above
                  (the servers a lease names can be changed)
    public hosts  198.51.100.1-3, the given names resolving to them (answer,
                  or are unreachable: the gateway answers with ICMP errors)

A second network (SecondNetwork) puts the machine on another LAN with a
gateway of its own, for the multiple-gateway routing:

    second gateway 203.0.113.1/25 (and 2001:db8:2::1/64) on lan1 of a third
                  namespace, DHCP 203.0.113.100-120 there (router itself)
    far host      203.0.113.200 (2001:db8:f::200) on that gateway's loopback:
                  a host of a far network, reached from the first gateway
                  through a link between the two (wan0/wan1), so a reply can
                  come back through either gateway
    capture       capture() counts, on a gateway's interfaces, the packets
                  that arrive from an address: which gateway a reply took

Nothing leaves the namespaces. As a module:

    net = TestNetwork("/proc/PID/ns/net", ifname="eth0", hosts=[...], state=DIR)
    net.start(); net.set_dns(False); net.set_internet(False); net.stop()

From a shell (the state folder keeps the processes' ids between calls):

    testnet.py --state DIR up --netns /proc/PID/ns/net [--ifname eth0] [--hosts-file F]
    testnet.py --state DIR dns on|off
    testnet.py --state DIR internet on|off
    testnet.py --state DIR lease-servers ADDR...
    testnet.py --state DIR down
    testnet.py capture --source ADDR IFNAME...   (in a gateway's namespace; see capture())
"""
import argparse
import contextlib
import json
import os
import select
import signal
import socket
import struct
import subprocess
import sys
import time

GATEWAY = "192.0.2.1"
PREFIX = 24
NAME_SERVERS = ["192.0.2.53", "192.0.2.54"]
DHCP_RANGE = ("192.0.2.100", "192.0.2.199")
PUBLIC = ["198.51.100.1", "198.51.100.2", "198.51.100.3"]
PEER_IF = "lan0"
DNSMASQ = "/usr/sbin/dnsmasq"

SECOND_GATEWAY = "203.0.113.1"
SECOND_PREFIX = 25
SECOND_GATEWAY6 = "2001:db8:2::1"
SECOND_RANGE = ("203.0.113.100", "203.0.113.120")
FAR = "203.0.113.200"
FAR6 = "2001:db8:f::200"
# The link between the two gateways.
WAN = ("203.0.113.241", "203.0.113.242", 30)
WAN6 = ("2001:db8:ff::1", "2001:db8:ff::2", 64)
SECOND_PEER_IF = "lan1"


def until(holds, deadline=60):
    """Waits until holds() is true, for what follows a change on its own
    time (the routing's watcher, a DHCP client's hooks); False when the
    deadline passed first."""
    end = time.monotonic() + deadline
    while not holds():
        if time.monotonic() > end:
            return False
        time.sleep(0.05)
    return True


def _alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False


def _stop_pid(pid, proc=None, wait=5.0):
    if proc is not None:
        proc.terminate()
        try:
            proc.wait(wait)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        return
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    deadline = time.monotonic() + wait
    while _alive(pid) and time.monotonic() < deadline:
        try:
            if os.waitpid(pid, os.WNOHANG)[0] == pid:
                return
        except ChildProcessError:
            pass
        time.sleep(0.02)
    if _alive(pid):
        os.kill(pid, signal.SIGKILL)


def new_namespace():
    """A sleeper in a network namespace of its own, which lives as long as
    it does: its /proc/PID/ns/net names the namespace."""
    own = os.readlink("/proc/self/ns/net")
    sleeper = subprocess.Popen(["unshare", "--net", "sleep", "infinity"], stdin=subprocess.DEVNULL,
                               start_new_session=True)
    for _ in range(500):
        try:
            if os.readlink("/proc/%d/ns/net" % sleeper.pid) != own:
                return sleeper
        except FileNotFoundError:
            pass
        time.sleep(0.01)
    sleeper.kill()
    sleeper.wait()
    raise RuntimeError("no new network namespace appeared")


class TestNetwork:
    def __init__(self, netns, state, ifname="eth0", hosts=()):
        self.netns = netns
        self.ifname = ifname
        self.hosts = list(hosts)
        self.state = state
        self.peer_pid = None
        self.dnsmasq_pid = None
        self.lease_servers = list(NAME_SERVERS)
        self.dns = True
        self.internet = True
        self._procs = {}  # children of this process, waited for by their objects

    # -- state kept between calls of the command line -------------------
    def _save(self):
        with open(os.path.join(self.state, "testnet.json"), "w") as f:
            json.dump({k: getattr(self, k) for k in ("netns", "ifname", "hosts", "peer_pid", "dnsmasq_pid",
                                                     "lease_servers", "dns", "internet")}, f)

    @classmethod
    def load(cls, state):
        with open(os.path.join(state, "testnet.json")) as f:
            saved = json.load(f)
        net = cls(saved["netns"], state, saved["ifname"], saved["hosts"])
        for k, v in saved.items():
            setattr(net, k, v)
        return net

    # -- commands in the peer --------------------------------------------
    @property
    def peer_ns(self):
        return "/proc/%d/ns/net" % self.peer_pid

    def peer(self, *cmd, check=True):
        return subprocess.run(["nsenter", "--net=" + self.peer_ns, "--"] + list(cmd), check=check,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def start(self):
        os.makedirs(self.state, exist_ok=True)
        sleeper = new_namespace()
        self.peer_pid = sleeper.pid
        self._procs[sleeper.pid] = sleeper
        self._save()
        try:
            self._build()
        except BaseException:
            self.stop()
            raise

    def _build(self):
        # The far end goes to the machine's namespace by a descriptor of it,
        # so the namespace needs no name of its own.
        fd = os.open(self.netns, os.O_RDONLY)
        try:
            self.peer("ip", "link", "add", PEER_IF, "type", "veth", "peer", "name", self.ifname)
            subprocess.run(["nsenter", "--net=" + self.peer_ns, "--", "ip", "link", "set", self.ifname,
                            "netns", "/proc/self/fd/%d" % fd], check=True, pass_fds=(fd,))
        finally:
            os.close(fd)
        self.peer("ip", "link", "set", "lo", "up")
        self.peer("ip", "link", "set", PEER_IF, "up")
        self.peer("ip", "addr", "add", "%s/%d" % (GATEWAY, PREFIX), "dev", PEER_IF)
        # Forwarding, so that an unreachable internet answers with ICMP
        # errors at once, as a real gateway does, instead of a silence.
        self.peer("sh", "-c", "echo 1 >/proc/sys/net/ipv4/conf/all/forwarding; "
                              "echo 0 >/proc/sys/net/ipv4/icmp_ratelimit")
        self.set_dns(True)
        self.set_internet(True)
        self._start_dnsmasq()
        self._save()

    def _start_dnsmasq(self):
        args = [DNSMASQ, "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                "--no-poll", "--user=root", "--group=root", "--pid-file=",
                "--interface=" + PEER_IF, "--dhcp-authoritative",
                "--dhcp-range=%s,%s,255.255.255.0,12h" % DHCP_RANGE,
                "--dhcp-option=option:router," + GATEWAY,
                "--dhcp-leasefile=" + os.path.join(self.state, "dnsmasq.leases"),
                "--log-facility=" + os.path.join(self.state, "dnsmasq.log"), "--log-dhcp", "--log-queries"]
        if self.lease_servers:
            args.append("--dhcp-option=option:dns-server," + ",".join(self.lease_servers))
        for name, addr in zip(self.hosts, PUBLIC):
            args.append("--host-record=%s,%s" % (name, addr))
        proc = subprocess.Popen(["nsenter", "--net=" + self.peer_ns, "--"] + args, stdin=subprocess.DEVNULL,
                                start_new_session=True)
        self.dnsmasq_pid = proc.pid
        self._procs[proc.pid] = proc
        # Ready once it listens on the DNS port.
        for _ in range(500):
            if proc.poll() is not None:
                raise RuntimeError("dnsmasq ended with status %d (%s)" % (proc.returncode, self.state))
            if ":53 " in self.peer("ss", "-Hlun", "sport", "=", "53").stdout + " ":
                return
            time.sleep(0.01)
        raise RuntimeError("dnsmasq does not listen")

    def set_dns(self, on):
        """The name servers answer (ping and DNS) or nobody answers ARP for them."""
        for addr in NAME_SERVERS:
            self.peer("ip", "addr", "replace" if on else "del", "%s/32" % addr, "dev", PEER_IF, check=on)
        self.dns = on
        self._save()

    def set_internet(self, on):
        """The public hosts answer, or the gateway says they are unreachable."""
        for addr in PUBLIC:
            self.peer("ip", "addr", "replace" if on else "del", "%s/32" % addr, "dev", "lo", check=on)
        self.peer("ip", "route", "del" if on else "replace", "unreachable", "198.51.100.0/24", check=not on)
        self.internet = on
        self._save()

    def set_lease_servers(self, servers):
        """The name servers the next lease names (the DHCP server restarts, its leases kept)."""
        self.lease_servers = list(servers)
        if self.dnsmasq_pid:
            _stop_pid(self.dnsmasq_pid, self._procs.pop(self.dnsmasq_pid, None))
        self._start_dnsmasq()
        self._save()

    def stop(self):
        for attr in ("dnsmasq_pid", "peer_pid"):
            pid = getattr(self, attr)
            if pid:
                _stop_pid(pid, self._procs.pop(pid, None))
                setattr(self, attr, None)
        self._save()

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()


def _link_into(peer_ns, here, there, netns, mac=None):
    """A veth pair made in `peer_ns`: `here` stays, `there` goes to the
    namespace file `netns` (by a descriptor of it)."""
    fd = os.open(netns, os.O_RDONLY)
    try:
        extra = ["address", mac] if mac else []
        subprocess.run(["nsenter", "--net=" + peer_ns, "--", "ip", "link", "add", here, "type", "veth",
                        "peer", "name", there, *extra, "netns", "/proc/self/fd/%d" % fd],
                       check=True, pass_fds=(fd,))
    finally:
        os.close(fd)


def in_ns(netns, *cmd, check=True, timeout=60):
    return subprocess.run(["nsenter", "--net=" + netns, "--"] + list(cmd), check=check, timeout=timeout,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


class SecondNetwork:
    """The machine's second LAN, with a gateway of its own in a namespace of
    its own, and a far host behind both gateways. `gateway_ns` is the first
    gateway's namespace (TestNetwork.peer_ns, or a sandbox's LAN), joined to
    this one by the wan link. With `dhcp`, dnsmasq on lan1 hands `address`
    to the machine's `mac` with this gateway as router; with `ipv6`, both
    gateways and the far host speak IPv6 too (the first gateway must hold
    2001:db8::1 on its LAN then)."""

    def __init__(self, netns, gateway_ns, state, ifname="eth1", dhcp=False, mac=None,
                 address="203.0.113.10", ipv6=False):
        self.netns, self.gateway_ns, self.state, self.ifname = netns, gateway_ns, state, ifname
        self.dhcp, self.mac, self.address, self.ipv6 = dhcp, mac, address, ipv6
        self._sleeper = None
        self._dnsmasq = None

    @property
    def peer_ns(self):
        return "/proc/%d/ns/net" % self._sleeper.pid

    def peer(self, *cmd, check=True, timeout=60):
        return in_ns(self.peer_ns, *cmd, check=check, timeout=timeout)

    def gateway(self, *cmd, check=True):
        return in_ns(self.gateway_ns, *cmd, check=check)

    def start(self):
        os.makedirs(self.state, exist_ok=True)
        self._sleeper = new_namespace()
        try:
            self._build()
        except BaseException:
            self.stop()
            raise

    def _build(self):
        _link_into(self.peer_ns, SECOND_PEER_IF, self.ifname, self.netns, self.mac)
        _link_into(self.peer_ns, "wan1", "wan0", self.gateway_ns)
        forward = "echo 1 >/proc/sys/net/ipv4/conf/all/forwarding"
        if self.ipv6:
            forward += "; echo 1 >/proc/sys/net/ipv6/conf/all/forwarding"
        for ns, wan, mine, theirs in ((self.peer_ns, "wan1", 1, 0), (self.gateway_ns, "wan0", 0, 1)):
            in_ns(ns, "ip", "link", "set", wan, "up")
            in_ns(ns, "ip", "addr", "add", "%s/%d" % (WAN[mine], WAN[2]), "dev", wan)
            in_ns(ns, "sh", "-c", forward)
            if self.ipv6:
                in_ns(ns, "ip", "-6", "addr", "add", "%s/%d" % (WAN6[mine], WAN6[2]), "dev", wan, "nodad")
        self.peer("ip", "link", "set", "lo", "up")
        self.peer("ip", "link", "set", SECOND_PEER_IF, "up")
        self.peer("ip", "addr", "add", "%s/%d" % (SECOND_GATEWAY, SECOND_PREFIX), "dev", SECOND_PEER_IF)
        self.peer("ip", "addr", "add", FAR + "/32", "dev", "lo")
        # The far host is reached from the first gateway through the wan link.
        self.gateway("ip", "route", "replace", FAR + "/32", "via", WAN[1], "dev", "wan0")
        if self.ipv6:
            self.peer("ip", "-6", "addr", "add", SECOND_GATEWAY6 + "/64", "dev", SECOND_PEER_IF, "nodad")
            self.peer("ip", "-6", "addr", "add", FAR6 + "/128", "dev", "lo")
            self.gateway("ip", "-6", "route", "replace", FAR6 + "/128", "via", WAN6[1], "dev", "wan0")
        if self.dhcp:
            args = [DNSMASQ, "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                    "--no-poll", "--user=root", "--group=root", "--pid-file=", "--port=0",
                    "--interface=" + SECOND_PEER_IF, "--dhcp-authoritative",
                    "--dhcp-range=%s,%s,255.255.255.128,12h" % SECOND_RANGE,
                    "--dhcp-option=option:router," + SECOND_GATEWAY,
                    "--dhcp-leasefile=" + os.path.join(self.state, "dnsmasq1.leases"),
                    "--log-facility=" + os.path.join(self.state, "dnsmasq1.log"), "--log-dhcp"]
            if self.mac:
                args.append("--dhcp-host=%s,%s" % (self.mac, self.address))
            self._dnsmasq = subprocess.Popen(["nsenter", "--net=" + self.peer_ns, "--"] + args,
                                             stdin=subprocess.DEVNULL, start_new_session=True)
            # Ready once it listens on the DHCP port.
            for _ in range(500):
                if self._dnsmasq.poll() is not None:
                    raise RuntimeError("dnsmasq on lan1 ended with status %d" % self._dnsmasq.returncode)
                if ":67 " in self.peer("ss", "-Hlun", "sport", "=", "67").stdout + " ":
                    return
                time.sleep(0.01)
            raise RuntimeError("dnsmasq on lan1 does not listen")

    def stop(self):
        for proc in (self._dnsmasq, self._sleeper):
            if proc is not None:
                _stop_pid(proc.pid, proc)
        self._dnsmasq = self._sleeper = None
        # The wan link went with this namespace; the first gateway's route
        # through it with the link.

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()


@contextlib.contextmanager
def capture(netns, ifnames, source):
    """Counts the packets from `source` that arrive on each of `ifnames` in
    `netns` while the block runs; yields a dict that holds the counts after
    it. The capture listens before the block starts, and every packet that
    arrived before the block ended is counted: the kernel queues a copy on
    the capture's socket as the packet arrives."""
    proc = subprocess.Popen(["nsenter", "--net=" + netns, "--", sys.executable, os.path.abspath(__file__),
                             "capture", "--source", source, *ifnames],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    counts = {}
    try:
        if proc.stdout.readline().strip() != "ready":
            raise RuntimeError("the capture did not start")
        yield counts
    finally:
        proc.stdin.close()
        out = proc.stdout.read()
        proc.stdout.close()
        proc.wait(30)
    counts.update(json.loads(out))


def _capture_main(source, ifnames):
    family = socket.AF_INET6 if ":" in source else socket.AF_INET
    wanted = socket.inet_pton(family, source)
    socks = {}
    for name in ifnames:
        s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
        s.bind((name, 0))
        s.setblocking(False)
        socks[name] = s
    counts = {name: 0 for name in ifnames}
    print("ready", flush=True)

    def drain():
        for name, s in socks.items():
            while True:
                try:
                    frame, where = s.recvfrom(65535)
                except BlockingIOError:
                    break
                if where[2] == socket.PACKET_OUTGOING or len(frame) < 14:
                    continue
                kind = struct.unpack("!H", frame[12:14])[0]
                # Neighbour discovery is the link's own business, not a reply.
                nd = kind == 0x86DD and len(frame) > 54 and frame[20] == 58 and 133 <= frame[54] <= 137
                if kind == 0x0800 and frame[26:30] == wanted or kind == 0x86DD and frame[22:38] == wanted and not nd:
                    counts[name] += 1

    # Drained as packets come, so no queue overflows, and once more at the end.
    while True:
        ready, _, _ = select.select([sys.stdin] + list(socks.values()), [], [])
        drain()
        if sys.stdin in ready and not sys.stdin.read(1):
            break
    drain()
    print(json.dumps(counts), flush=True)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--state", required=True, help="folder for the processes' ids, leases and logs")
    sub = p.add_subparsers(dest="cmd", required=True)
    up = sub.add_parser("up")
    up.add_argument("--netns", required=True, help="network namespace file of the machine's side")
    up.add_argument("--ifname", default="eth0", help="name of the veth end there")
    up.add_argument("--hosts-file", help="public host names, one a line")
    for name in ("dns", "internet"):
        sub.add_parser(name).add_argument("switch", choices=("on", "off"))
    sub.add_parser("lease-servers").add_argument("servers", nargs="*")
    sub.add_parser("down")
    cap = sub.add_parser("capture")
    cap.add_argument("--source", required=True)
    cap.add_argument("ifnames", nargs="+")
    if sys.argv[1:2] == ["capture"]:
        a = cap.parse_args(sys.argv[2:])
        return _capture_main(a.source, a.ifnames)
    a = p.parse_args()
    if a.cmd == "up":
        hosts = []
        if a.hosts_file:
            with open(a.hosts_file) as f:
                hosts = [line.strip() for line in f if line.strip()]
        TestNetwork(a.netns, a.state, a.ifname, hosts).start()
        return
    net = TestNetwork.load(a.state)
    if a.cmd == "dns":
        net.set_dns(a.switch == "on")
    elif a.cmd == "internet":
        net.set_internet(a.switch == "on")
    elif a.cmd == "lease-servers":
        net.set_lease_servers(a.servers)
    else:
        net.stop()


if __name__ == "__main__":
    sys.exit(main())
