#!/usr/bin/env python3
"""The switches' routing for real, in a sandboxed appliance: the appliance
on a second network with a gateway of its own (tests/system/testnet.py's
SecondNetwork, joined to the sandbox's LAN), set through the API, and the
effect seen in real traffic captured on the gateways.

    routing_test.py --sandbox S --make-root M --host H --modules DIR --hosts-file F [unittest options]
"""
import json
import os
import socket
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(HERE, "..", "system"))
import sandboxed  # noqa: E402
import testnet  # noqa: E402

ARGS = None
ETH0, ETH0_6 = "192.0.2.10", "2001:db8::10"
ETH1, ETH1_6 = "203.0.113.10", "2001:db8:2::10"
ETH2 = "192.0.2.11"  # a second port on the first LAN
PORT = 9000


def descendants(pid):
    out = []
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            kids = [int(p) for p in f.read().split()]
    except FileNotFoundError:
        return out
    for kid in kids:
        out += [kid] + descendants(kid)
    return out


def lan_namespace(box):
    """The sandbox's LAN: the namespace of its peer's sleeper."""
    own = os.readlink("/proc/%d/ns/net" % box.pid)
    for pid in descendants(box.pid):
        try:
            with open("/proc/%d/comm" % pid) as f:
                comm = f.read().strip()
            ns = os.readlink("/proc/%d/ns/net" % pid)
        except FileNotFoundError:
            continue
        if comm == "sleep" and ns != own:
            return "/proc/%d/ns/net" % pid
    raise RuntimeError("the sandbox's LAN namespace was not found")


class RoutingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="quor-routing.")
        cls.box = sandboxed.Appliance(ARGS)
        cls.net2 = None
        cls.listener = None
        try:
            cls.lan = lan_namespace(cls.box)
            cls.net2 = testnet.SecondNetwork("/proc/%d/ns/net" % cls.box.pid, cls.lan,
                                             os.path.join(cls.work, "net2"), ipv6=True)
            cls.net2.start()
            # A second port on the first LAN, for the ARP-ignore switch's routing.
            testnet._link_into(cls.lan, "lan0b", "eth2", "/proc/%d/ns/net" % cls.box.pid)
            testnet.in_ns(cls.lan, "ip", "link", "set", "lan0b", "up")
            testnet.in_ns(cls.lan, "ip", "route", "add", ETH2 + "/32", "dev", "lan0b")
            cls.box.run("sh", "-c", """set -e
                ip link set eth1 up; ip link set eth2 up
                ip addr add %s/25 dev eth1; ip -6 addr add %s/64 dev eth1 nodad
                ip addr add %s/24 dev eth2
                # The IPv6 gateway in the main table at a higher metric; the
                # IPv4 one as a DHCP lease names it (the main table keeps one
                # default route a metric).
                ip -6 route add default via %s dev eth1 metric 2048
                "$QUOR_ROOT/usr/quor/sbin/quorrouting" lease eth1 %s
            """ % (ETH1, ETH1_6, ETH2, testnet.SECOND_GATEWAY6, testnet.SECOND_GATEWAY))
            # Something to connect to on the appliance's addresses.
            cls.listener = subprocess.Popen(
                [ARGS.sandbox, "exec", str(cls.box.pid), "--", sys.executable, "-c",
                 "import socket, sys\n"
                 "s = socket.socket(socket.AF_INET6); s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)\n"
                 "s.bind(('::', %d)); s.listen(16); print('ready', flush=True)\n"
                 "while True: s.accept()[0].close()\n" % PORT], stdout=subprocess.PIPE, text=True)
            assert cls.listener.stdout.readline().strip() == "ready"
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.listener:
            cls.listener.kill()
            cls.listener.wait()
            cls.listener.stdout.close()
        if cls.net2:
            cls.net2.stop()
        cls.box.remove()
        subprocess.run(["rm", "-rf", cls.work])

    def set(self, **params):
        status, answer = self.box.call("set", post=True, **{k: json.dumps(v) for k, v in params.items()})
        self.assertTrue(answer.get("success") and "error" not in answer, answer)

    def rules(self, family):
        return self.box.run("ip", "-%d" % family, "rule", "show", "pref", "31000").stdout

    def routing(self):
        """The rules and what the routing programs logged, for a failure's message."""
        try:
            log = self.box.root_file("var/log/quor/routing.log")[-3000:]
        except FileNotFoundError:
            log = "(no routing log)"
        return self.rules(4) + self.rules(6) + log

    def far_traffic(self, address, far):
        """A ping and a TCP connection from the far host to `address`."""
        self.net2.peer("ping", "-c", "2", "-W", "10", "-I", far, address)
        fam = socket.AF_INET6 if ":" in address else socket.AF_INET
        self.net2.peer(sys.executable, "-c", "import socket; s = socket.socket(%d); s.settimeout(30); "
                       "s.bind((%r, 0)); s.connect((%r, %d)); s.close()" % (fam, far, address, PORT))

    def test_replies_leave_through_the_gateway_of_the_interface_they_came_in_on(self):
        for family, address, far in ((4, ETH1, testnet.FAR), (6, ETH1_6, testnet.FAR6)):
            for on in (True, False):
                with self.subTest(family=family, multi_gateway=on):
                    self.set(multi_gateway=on)
                    with testnet.capture(self.net2.peer_ns, ["lan1", "wan1"], address) as seen:
                        self.far_traffic(address, far)
                    # Two echo replies, the SYN-ACK and the close at least:
                    # all through the second gateway's LAN when on, all
                    # through the first gateway (which passes them on over
                    # the wan link) when off.
                    if on:
                        self.assertGreaterEqual(seen["lan1"], 4, seen)
                        self.assertEqual(seen["wan1"], 0, seen)
                        self.assertIn("from %s lookup" % address, self.rules(family))
                    else:
                        self.assertEqual(seen["lan1"], 0, seen)
                        self.assertGreaterEqual(seen["wan1"], 4, seen)
                        self.assertEqual(self.rules(family), "")

    def test_arp_ignore_answers_only_on_the_owning_port_and_replies_leave_through_it(self):
        for on in (True, False):
            with self.subTest(arp_ignore=on):
                self.set(arp_ignore=on)
                self.assertEqual(self.box.run("cat", "/proc/sys/net/ipv4/conf/all/arp_ignore").stdout.strip(),
                                 "1" if on else "0")
                # An ARP request for the first port's address on the second LAN.
                arping = self.net2.peer("arping", "-c", "1", "-w", "5" if on else "30", "-I", "lan1", ETH0,
                                        check=False)
                self.assertEqual(arping.returncode, 1 if on else 0, arping.stdout + arping.stderr)
                # A ping from the first LAN to the second port on it: the
                # reply leaves through that port with the policy routing,
                # through the first one of the subnet's routes without.
                with testnet.capture(self.lan, ["lan0", "lan0b"], ETH2) as seen:
                    testnet.in_ns(self.lan, "ping", "-c", "2", "-W", "10", "-I", "192.0.2.1", ETH2)
                self.assertEqual((seen["lan0b"] >= 2, seen["lan0"]), (True, 0) if on else (False, 2), seen)

    def test_the_rules_follow_addresses_and_links_as_they_come_and_go(self):
        self.set(multi_gateway=True)
        try:
            self.box.run("ip", "addr", "add", "203.0.113.11/25", "dev", "eth1")
            self.assertTrue(testnet.until(lambda: "from 203.0.113.11 lookup" in self.rules(4)), self.routing())
            self.box.run("ip", "addr", "del", "203.0.113.11/25", "dev", "eth1")
            self.assertTrue(testnet.until(lambda: "203.0.113.11" not in self.rules(4)), self.routing())
            # What someone else takes away (systemd-networkd drops the rules
            # and routes it did not make when it configures a link) is put back.
            table = str(10000 + int(self.box.run("cat", "/sys/class/net/eth1/ifindex").stdout))
            gateway = "default via %s dev eth1" % testnet.SECOND_GATEWAY
            self.box.run("ip", "rule", "del", "pref", "31000", "from", ETH1)
            self.assertTrue(testnet.until(lambda: "from %s lookup %s" % (ETH1, table) in self.rules(4)), self.routing())
            self.box.run("ip", "route", "flush", "table", table)
            self.assertTrue(testnet.until(lambda: gateway in self.box.run("ip", "route", "show", "table", table).stdout),
                            self.routing())
            self.box.run("ip", "link", "add", "eth3", "type", "veth", "peer", "name", "eth3p")
            self.box.run("sh", "-c", "ip link set eth3 up; ip link set eth3p up; ip addr add 198.51.100.77/24 dev eth3")
            self.assertTrue(testnet.until(lambda: "from 198.51.100.77 lookup" in self.rules(4)), self.routing())
            # Nothing is left of an interface that is gone.
            self.box.run("ip", "link", "del", "eth3")
            self.assertTrue(testnet.until(lambda: "198.51.100.77" not in self.rules(4)), self.routing())
        finally:
            self.set(multi_gateway=False)

    def test_a_failed_apply_is_tried_again_with_a_line_when_it_starts_and_ends(self):
        lease = '"$QUOR_ROOT/usr/quor/sbin/quorrouting" lease eth1 "$@"'
        self.set(multi_gateway=True)
        try:
            # A router off the interface's subnet: the kernel refuses the route.
            self.assertEqual(self.box.run("sh", "-c", lease, "lease", "198.18.0.1", check=False).returncode, 1)
            before = self.box.root_file("var/log/quor/routing.log").count("watch: apply failed")
            self.box.run("ip", "addr", "add", "203.0.113.12/25", "dev", "eth1")
            self.assertTrue(testnet.until(lambda: self.box.root_file("var/log/quor/routing.log").count(
                "watch: apply failed") > before), self.routing())
            self.box.run("sh", "-c", lease, "lease", testnet.SECOND_GATEWAY)
            self.assertTrue(testnet.until(lambda: "watch: applied after " in self.box.root_file(
                "var/log/quor/routing.log").split("watch: apply failed")[-1]), self.routing())
            self.assertEqual(self.box.root_file("var/log/quor/routing.log").count("watch: apply failed"), before + 1)
        finally:
            self.box.run("ip", "addr", "del", "203.0.113.12/25", "dev", "eth1", check=False)
            self.box.run("sh", "-c", lease, "lease", testnet.SECOND_GATEWAY)
            self.set(multi_gateway=False)

    def test_each_family_has_its_own_mode(self):
        tool = '"$QUOR_ROOT/usr/quor/sbin/quornetdtool" "$@"'
        try:
            self.box.run("sh", "-c", tool, "tool", "--enable-multi-gateway-v6")
            self.assertIn("from %s lookup" % ETH1_6, self.rules(6))
            self.assertEqual(self.rules(4), "")
            self.box.run("sh", "-c", tool, "tool", "--enable-multi-gateway")
            self.box.run("sh", "-c", tool, "tool", "--disable-multi-gateway-v6")
            self.assertIn("from %s lookup" % ETH1, self.rules(4))
            self.assertEqual(self.rules(6), "")
        finally:
            self.box.run("sh", "-c", tool, "tool", "--disable-multi-gateway")
            self.box.run("sh", "-c", tool, "tool", "--disable-multi-gateway-v6")

    def test_a_kernel_switch_that_cannot_be_written_leaves_the_switch_as_it_was(self):
        switch = "/proc/sys/net/ipv4/conf/all/arp_ignore"
        self.box.run("sh", "-c", 'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1"', "ro", switch)
        try:
            status, answer = self.box.call("set", post=True, arp_ignore="true")
            self.assertEqual(answer.get("error", {}).get("code"), 4300, answer)
        finally:
            self.box.run("umount", switch)
        status, answer = self.box.call("get")
        self.assertFalse(answer["data"]["arp_ignore"], answer)
        self.assertIn('arp_ignore="no"', self.box.root_file("etc/quorinfo.conf"))
        self.assertEqual(self.box.run("cat", switch).stdout.strip(), "0")
        self.assertEqual(self.rules(4), "")


class StartTest(unittest.TestCase):
    def test_the_saved_switches_are_in_force_when_the_appliance_starts(self):
        # As after a reboot: the configuration says on, the kernel starts off.
        work = tempfile.mkdtemp(prefix="quor-routing-start.")
        try:
            root = os.path.join(work, "root")
            subprocess.run(["sh", ARGS.make_root, root], check=True)
            conf = os.path.join(root, "etc/quorinfo.conf")
            with open(conf) as f:
                text = f.read()
            with open(conf, "w") as f:
                f.write(text.replace('arp_ignore="no"', 'arp_ignore="yes"')
                        .replace('multi_gateway="no"', 'multi_gateway="yes"'))
            shown = subprocess.run(
                [ARGS.sandbox, "--no-listen", "--root", root, "--", "sh", "-c",
                 "cat /proc/sys/net/ipv4/conf/all/arp_ignore; ip -4 rule show pref 31000; ip -6 rule show pref 31000"],
                capture_output=True, text=True, timeout=60)
            self.assertEqual(shown.returncode, 0, shown.stderr)
            lines = shown.stdout.splitlines()
            self.assertEqual(lines[0], "1")
            self.assertTrue(any("from %s lookup" % ETH0 in l for l in lines), shown.stdout)
            self.assertTrue(any("from %s lookup" % ETH0_6 in l for l in lines), shown.stdout)
            with open(os.path.join(root, "var/log/quor/routing.log")) as f:
                self.assertIn("boot: arp_ignore=yes (kernel switch 1, policy routing started), multi_gateway=yes",
                              f.read())
        finally:
            subprocess.run(["rm", "-rf", work])


def main():
    global ARGS
    ARGS, rest = sandboxed.arguments(parse_known=True)
    program = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
