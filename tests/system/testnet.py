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

Nothing leaves the two namespaces. As a module:

    net = TestNetwork("/proc/PID/ns/net", ifname="eth0", hosts=[...], state=DIR)
    net.start(); net.set_dns(False); net.set_internet(False); net.stop()

From a shell (the state folder keeps the processes' ids between calls):

    testnet.py --state DIR up --netns /proc/PID/ns/net [--ifname eth0] [--hosts-file F]
    testnet.py --state DIR dns on|off
    testnet.py --state DIR internet on|off
    testnet.py --state DIR lease-servers ADDR...
    testnet.py --state DIR down
"""
import argparse
import json
import os
import signal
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
