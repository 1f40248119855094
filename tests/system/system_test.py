#!/usr/bin/env python3
"""The package on a stock Debian machine under systemd, checked as an
administrator would: installed with apt, its network from a real DHCP
server, every method's effect looked at on the machine itself.

    system_test.py --debs DIR --hosts-file FILE [--release R] [--stack ifupdown|networkd] [unittest options]

Runs against a container (machine.NspawnMachine) on a cached stock root of
the release (default: this machine's) with the network stack (default
ifupdown, with the DHCP client the release's ifupdown recommends);
run_against() takes any other booted Machine with its test network. Exits 77 (skipped) where
containers cannot be booted.
"""
import argparse
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import machine as machine_mod  # noqa: E402
import stock_root  # noqa: E402
import testnet  # noqa: E402

API = "QUOR.Core.Network"
ARP_IGNORE = "/proc/sys/net/ipv4/conf/all/arp_ignore"
DEB_ON_MACHINE = "/root/quor-webapi.deb"
# The package's as-installed tests (autopkgtest's DEP-8 format).
DEP8_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "debian", "tests")
# What the package makes and must take away on purge, beside its own files.
PROVIDED = ["/etc/quorinfo.conf", "/etc.defaults/quorinfo.conf", "/var/lib/quor/domain.conf",
            "/etc/quor/scheduler/tasks.conf"]
PROGRAMS = ["/usr/quor/sbin/quornetdtool", "/usr/libexec/net/interface_policy_routing.sh",
            "/usr/quor/quorha/etc.defaults/rc.ha", "/usr/quor/sbin/quordhcp-renew"]

# Set by bring_up(): the machine, its test network and the packages; NET2,
# the second network, only where the machine has one.
M = None
NET = None
NET2 = None
DEBS = {}
# The machine's second interface: a fixed address by its MAC, which the
# socket's LAN listener names.
ETH1 = "203.0.113.10"
ETH1_MAC = "02:00:cb:00:71:0a"
LAN_LISTENER = ETH1 + ":443"
ROUTING_PREF = "31000"
# The packages installed beside quor-webapi, by name, with their .deb on the machine.
OTHERS = {}
# The machine's network stack: "ifupdown" or "networkd" (with resolved).
STACK = "ifupdown"
RESOLVED_SERVERS = "/run/systemd/resolve/resolv.conf"
STUB = "../run/systemd/resolve/stub-resolv.conf"
# How the stock machine is configured for each stack, as its administrator
# would: both LANs by DHCP; under networkd the second network's default
# route behind the first's, as ifupdown's clients put it (dhclient adds
# none beside the first, dhcpcd gives each interface a metric by its
# index), so that the main table's default is the first network's.
NETWORK_CONFIG = {
    "ifupdown": [("etc/network/interfaces", "auto lo\niface lo inet loopback\n\nauto eth0\niface eth0 inet dhcp\n"
                                            "\nauto eth1\niface eth1 inet dhcp\n")],
    "networkd": [("etc/systemd/network/eth0.network", "[Match]\nName=eth0\n\n[Network]\nDHCP=ipv4\n"),
                 ("etc/systemd/network/eth1.network", "[Match]\nName=eth1\n\n[Network]\nDHCP=ipv4\n"
                                                      "\n[DHCPv4]\nRouteMetric=2048\n")],
}


def signed_in():
    """curl's header with the token the package made, as an administrator reads it."""
    return ["-H", "Authorization: Bearer " + M.run("cat", "/etc/quor-webapi/token").stdout.strip()]


def resolv_servers():
    """The name servers in force: the resolver file's; under resolved, the
    servers it uses (the file names its stub)."""
    path = RESOLVED_SERVERS if STACK == "networkd" else "/etc/resolv.conf"
    return re.findall(r"^nameserver\s+(\S+)", M.run("cat", path).stdout, re.M)


def servers_become(expected, deadline=60):
    """Waits until `expected` are the servers in force: networkd applies a
    change of its configuration or lease after the call that made it."""
    end = time.monotonic() + deadline
    while resolv_servers() != expected and time.monotonic() < end:
        time.sleep(0.1)
    return resolv_servers()


def _identity(path):
    """Inode and change time of a file on the machine ("" when missing):
    every rewrite (a rename) gives a new one."""
    return M.run("stat", "-c", "%i %Z", path, check=False).stdout.strip()


def _wait_rewritten(path, before, what, deadline=60):
    end = time.monotonic() + deadline
    while _identity(path) in (before, ""):
        if time.monotonic() > end:
            seen = M.run("sh", "-c", 'ls -l "$(dirname "$1")"; journalctl -b --no-pager | tail -n 15', "seen", path,
                         check=False).stdout
            raise AssertionError("no %s: %s never rewritten\n%s" % (what, path, seen))
        time.sleep(0.1)


def renew(ifname="eth0"):
    """A DHCP renewal of `ifname`, as the stack's client makes it; returns
    once the lease has been taken: networkd has written it again, or the
    client's hook has recorded it: the first network's name servers
    (/var/lib/quor/dhcp/resolv.dhcp), another's router for the routing (its
    lease names no server). A lease that ended meanwhile (its router's
    record removed) is no renewal."""
    if STACK == "networkd":
        lease = networkd_lease(ifname)
        before = _identity(lease)
        M.run("networkctl", "renew", ifname)
        _wait_rewritten(lease, before, "renewal by systemd-networkd")
        return
    recorded = "/var/lib/quor/dhcp/resolv.dhcp" if ifname == "eth0" else "/run/quor/gateways/%s.v4" % ifname
    before = _identity(recorded)
    if dhclient():
        # isc-dhcp-client: the running client stops, and a new one asks for
        # its lease again (reason REBOOT).
        args = ["-4", "-pf", "/run/dhclient.%s.pid" % ifname, "-lf", "/var/lib/dhcp/dhclient.%s.leases" % ifname]
        M.run("dhclient", "-x", *args, ifname)
        M.run("dhclient", *args, ifname, timeout=60)
    else:
        # dhcpcd (trixie's ifupdown default): the running daemon rebinds; its
        # hooks run in the daemon, after this command returns.
        M.run("dhcpcd", "--rebind", ifname)
    _wait_rewritten(recorded, before, "renewal through the DHCP client's hook")
    # The hooks go on after the record (the routing follows the lease): a
    # command to dhcpcd while they run (the next rebind's SIGHUP) cuts them
    # and dhcpcd expires the lease.
    assert testnet.until(lambda: M.run("sh", "-c", 'for p in /proc/[0-9]*; do grep -qs "dhcpcd-run-hook[s]" "$p/cmdline" '
                                                   '&& exit 1; done; exit 0', check=False).returncode == 0), \
        "the DHCP client's hooks never ended"


def dhclient():
    """Whether ifupdown's DHCP client is isc-dhcp-client (else dhcpcd)."""
    return M.run("sh", "-c", "command -v dhclient", check=False).returncode == 0


def networkd_lease(ifname):
    return "/run/systemd/netif/leases/" + M.run("cat", "/sys/class/net/%s/ifindex" % ifname).stdout.strip()


def lease_address():
    out = M.run("ip", "-4", "-o", "addr", "show", "dev", "eth0").stdout
    m = re.search(r"inet (192\.0\.2\.1\d\d)/24", out)
    return m and m.group(1)


def service_pid():
    return int(M.run("systemctl", "show", "-P", "MainPID", "quor-webapi.service").stdout.strip())


def socket_since():
    return M.run("systemctl", "show", "-P", "ActiveEnterTimestampMonotonic", "quor-webapi.socket").stdout.strip()


def service_restarts():
    return int(M.run("systemctl", "show", "-P", "NRestarts", "quor-webapi.service").stdout.strip())


def metrics():
    """The host's counters, read with the package's token."""
    return M.api("curl", "-sS", "--fail", "--max-time", "60", *signed_in(), M.api_url + "/webapi/metrics").stdout


def await_journal(match, deadline=30):
    """The service's journal entries of `match` (FIELD=VALUE, ...), once
    there is one: the host sends its entries from a thread of their own."""
    end = time.monotonic() + deadline
    while True:
        out = M.run("journalctl", "-u", "quor-webapi.service", *match, "-o", "json", "--no-pager").stdout
        entries = [json.loads(line) for line in out.splitlines() if line.strip()]
        if entries or time.monotonic() > end:
            return entries
        time.sleep(0.1)


def await_service_running(other_than, deadline=60):
    """Waits until a main process other than `other_than` runs and serves."""
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        state = M.run("systemctl", "show", "-P", "ActiveState", "quor-webapi.service").stdout.strip()
        if state == "active" and service_pid() not in (0, other_than):
            return True
        time.sleep(0.05)
    return False


class SystemCase(unittest.TestCase):
    def call(self, method, **params):
        args = ["curl", "-sS", "--max-time", "60", *signed_in(), M.api_url + "/webapi/entry.cgi",
                "--data-urlencode", "api=" + API, "--data-urlencode", "version=1",
                "--data-urlencode", "method=" + method]
        for k, v in params.items():
            args += ["--data-urlencode", "%s=%s" % (k, v)]
        out = M.api(*args).stdout
        return json.loads(out)

    def ok(self, method, **params):
        answer = self.call(method, **params)
        self.assertTrue(answer.get("success"), answer)
        return answer.get("data")

    def error(self, answer, code):
        self.assertFalse(answer.get("success"), answer)
        self.assertEqual(answer["error"]["code"], code, answer)

    def journal(self, since):
        """The service's entries after the cursor `since` (all for None)."""
        after = ["--after-cursor", since] if since else []
        out = M.run("journalctl", "-u", "quor-webapi.service", "-o", "json", "--no-pager", *after).stdout
        return [json.loads(line) for line in out.splitlines() if line.strip()]

    def cursor(self):
        out = M.run("journalctl", "-u", "quor-webapi.service", "-n", "1", "-o", "json", "--no-pager").stdout
        lines = out.splitlines()
        return json.loads(lines[-1])["__CURSOR"] if lines else None


class T1Install(SystemCase):
    def test_install_provisions_and_starts_the_socket_only(self):
        for path in PROVIDED + PROGRAMS:
            self.assertEqual(M.run("test", "-f", path, check=False).returncode, 0, path)
        for path in PROGRAMS:
            self.assertEqual(M.run("test", "-x", path, check=False).returncode, 0, path)
        self.assertIn('domain_type="workgroup"', M.run("cat", "/var/lib/quor/domain.conf").stdout)
        self.assertIn('dns_mode="auto"', M.run("cat", "/etc/quorinfo.conf").stdout)
        self.assertNotIn("supportdomain", M.run("cat", "/etc/quorinfo.conf").stdout)
        # Debian's links stay links; the layer's run-time folders are in /run.
        for link, target in (("/var/lock", "/run/lock"), ("/var/run", "/run")):
            self.assertEqual(M.run("readlink", "-f", link).stdout.strip(), target)
        for folder in ("/run/lock/quor", "/run/quor"):
            self.assertEqual(M.run("test", "-d", folder, check=False).returncode, 0, folder)
        self.assertEqual(M.run("systemctl", "is-active", "quor-webapi.socket", check=False).stdout.strip(),
                         "active")
        self.assertEqual(M.run("systemctl", "is-enabled", "quor-webapi.socket", check=False).stdout.strip(),
                         "enabled")
        self.assertEqual(M.run("systemctl", "is-active", "quor-webapi.service", check=False).stdout.strip(),
                         "inactive")
        self.assertIn("127.0.0.1:8080", M.run("ss", "-Hltn").stdout)
        # The token: random, root's alone; without it loopback is refused too.
        self.assertEqual(M.run("stat", "-c", "%a %U %G %s", "/etc/quor-webapi/token").stdout.split(),
                         ["600", "root", "root", "44"])
        token = M.run("cat", "/etc/quor-webapi/token").stdout
        refused = M.api("curl", "-sS", "--max-time", "60", "-o", "/dev/null", "-w", "%{http_code}",
                        M.api_url + "/webapi/entry.cgi?api=" + API + "&version=1&method=get").stdout
        self.assertEqual(refused, "401")
        # An administrator's file is never overwritten by a reinstall, nor the token.
        M.run("sh", "-c", "echo '# mine' >>/etc/quorinfo.conf")
        mine = M.run("cat", "/etc/quorinfo.conf").stdout
        M.run("apt-get", "install", "-y", "--reinstall", DEB_ON_MACHINE, timeout=300)
        self.assertEqual(M.run("cat", "/etc/quorinfo.conf").stdout, mine)
        self.assertEqual(M.run("cat", "/etc/quor-webapi/token").stdout, token)


class T2Get(SystemCase):
    def test_get_answers_the_machine_as_it_runs(self):
        data = self.ok("get")
        self.assertEqual(data["server_name"], M.run("hostname").stdout.strip())
        self.assertEqual((data["dns_primary"], data["dns_secondary"], data["dns_manual"]),
                         (testnet.NAME_SERVERS[0], testnet.NAME_SERVERS[1], False))
        self.assertEqual(data["gateway"], testnet.GATEWAY)
        # use_dhcp from ifupdown's "inet dhcp", or networkd's DHCP=.
        self.assertEqual(data["gateway_info"], {
            "ifname": "eth0", "ip": lease_address(), "mask": "255.255.255.0",
            "type": "ethernet", "status": "connected", "use_dhcp": True})
        self.assertEqual(M.run("systemctl", "is-active", "quor-webapi.service").stdout.strip(), "active")


class T3Set(SystemCase):
    def test_rename_reaches_the_kernel_and_files(self):
        self.ok("set", server_name="systest-box2")
        self.assertEqual(M.run("hostname").stdout.strip(), "systest-box2")
        self.assertEqual(M.run("cat", "/etc/hostname").stdout.strip(), "systest-box2")
        self.assertRegex(M.run("cat", "/etc/hosts").stdout, r"(?m)^127\.0\.1\.1\s+systest-box2$")
        self.assertEqual(self.ok("get")["server_name"], "systest-box2")

    def test_manual_servers_survive_a_renewal_then_automatic_takes_the_lease(self):
        self.ok("set", dns_manual="true", dns_primary="192.0.2.77", dns_secondary="192.0.2.78")
        self.assertEqual(servers_become(["192.0.2.77", "192.0.2.78"]), ["192.0.2.77", "192.0.2.78"])
        if STACK == "networkd":
            # In networkd's configuration, resolved's stub still the resolver file.
            self.assertEqual(M.run("readlink", "/etc/resolv.conf").stdout.strip(), STUB)
            self.assertIn("DNS=192.0.2.77 192.0.2.78\n", M.run(
                "cat", "/etc/systemd/network/eth0.network.d/90-quor-dns.conf").stdout)
            # Kept in their configuration, not in the daemons' memory.
            M.run("systemctl", "restart", "systemd-networkd.service", "systemd-resolved.service")
            self.assertEqual(servers_become(["192.0.2.77", "192.0.2.78"]), ["192.0.2.77", "192.0.2.78"])
        NET.set_lease_servers(["192.0.2.54"])
        try:
            renew()
            self.assertEqual(resolv_servers(), ["192.0.2.77", "192.0.2.78"])
            if STACK == "ifupdown":
                self.assertEqual(M.run("cat", "/var/lib/quor/dhcp/resolv.dhcp").stdout.split("\n")[1:],
                                 ["nameserver 192.0.2.54", ""])
            data = self.ok("get")
            self.assertEqual((data["dns_manual"], data["dns_primary"]), (True, "192.0.2.77"))
            self.ok("set", dns_manual="false")
            self.assertEqual(servers_become(["192.0.2.54"]), ["192.0.2.54"])
        finally:
            NET.set_lease_servers(testnet.NAME_SERVERS)
        # In automatic mode every renewal puts its lease in force.
        renew()
        self.assertEqual(servers_become(testnet.NAME_SERVERS), testnet.NAME_SERVERS)
        self.assertEqual(self.ok("get")["dns_manual"], False)

    def test_switches_reach_the_machine(self):
        for on, kernel, text in ((True, "1", "yes"), (False, "0", "no")):
            with self.subTest(on=on):
                self.ok("set", arp_ignore=json.dumps(on), multi_gateway=json.dumps(on))
                data = self.ok("get")
                self.assertEqual((data["arp_ignore"], data["multi_gateway"]), (on, on))
                self.assertEqual(M.run("cat", ARP_IGNORE).stdout.strip(), kernel)
                conf = M.run("cat", "/etc/quorinfo.conf").stdout
                self.assertIn('multi_gateway="%s"' % text, conf)
                self.assertEqual(M.run("cat", "/var/lib/quor/netd/multi_gateway").stdout.strip(), text)

    def test_a_managed_resolver_file_is_refused_and_kept(self):
        M.run("sh", "-c", "mkdir -p /run/resolvconf && cp /etc/resolv.conf /run/resolvconf/resolv.conf && "
                          "ln -sf /run/resolvconf/resolv.conf /etc/resolv.conf")
        try:
            managed = M.run("cat", "/run/resolvconf/resolv.conf").stdout
            since = self.cursor()
            self.error(self.call("set", dns_manual="true", dns_primary="192.0.2.77"), 4300)
            self.assertEqual(M.run("readlink", "/etc/resolv.conf").stdout.strip(), "/run/resolvconf/resolv.conf")
            self.assertEqual(M.run("cat", "/run/resolvconf/resolv.conf").stdout, managed)
            lines = [e["MESSAGE"] for e in self.journal(since)]
            self.assertTrue(any("/etc/resolv.conf is managed by resolvconf (a link to "
                                "/run/resolvconf/resolv.conf): name servers not changed" in l for l in lines), lines)
            self.assertEqual(self.ok("get")["dns_manual"], False)
            # A renewal records the lease for the appliance and leaves the link.
            NET.set_lease_servers(["192.0.2.54"])
            renew()
            self.assertEqual(M.run("readlink", "/etc/resolv.conf").stdout.strip(), "/run/resolvconf/resolv.conf")
            if STACK == "ifupdown":
                self.assertIn("nameserver 192.0.2.54", M.run("cat", "/var/lib/quor/dhcp/resolv.dhcp").stdout)
        finally:
            NET.set_lease_servers(testnet.NAME_SERVERS)
            if STACK == "networkd":
                M.run("sh", "-c", "ln -sfn %s /etc/resolv.conf && rm -r /run/resolvconf" % STUB)
            else:
                M.run("sh", "-c", "rm /etc/resolv.conf && cp /run/resolvconf/resolv.conf /etc/resolv.conf && "
                                  "rm -r /run/resolvconf")
            renew()
        self.assertEqual(servers_become(testnet.NAME_SERVERS), testnet.NAME_SERVERS)


class T4Internet(SystemCase):
    def test_answers_by_what_the_network_answers(self):
        cases = (("everything answers", True, True, None),
                 ("name server silent", False, True, 4304),
                 ("no public host", True, False, 4305))
        since = self.cursor()
        for name, dns, internet, code in cases:
            with self.subTest(name):
                NET.set_dns(dns)
                NET.set_internet(internet)
                try:
                    answer = self.call("test_internet")
                finally:
                    NET.set_dns(True)
                    NET.set_internet(True)
                if code is None:
                    self.assertTrue(answer.get("success"), answer)
                else:
                    self.error(answer, code)
        # Each log line once in the journal, at its own priority: the
        # module's at LOG_ERR through syslog, none copied through standard
        # error with the prefix doubled.
        entries = self.journal(since)
        module = [e for e in entries if "internet_tester.cc:" in e.get("MESSAGE", "")]
        self.assertTrue(module, entries)
        for e in module:
            self.assertEqual((e["PRIORITY"], e["_TRANSPORT"]), ("3", "syslog"), e)
        messages = [e["MESSAGE"] for e in entries]
        self.assertFalse([m for m in messages if "quor-webapi[" in m], messages)
        # The three requests' lines differ from each other: any text twice
        # is a line logged twice.
        texts = [e["MESSAGE"] for e in module]
        self.assertEqual(sorted(texts), sorted(set(texts)))

    def test_a_restart_lets_a_test_under_way_finish(self):
        # The name server answers, so its ping waits a second between its
        # two echoes: the restart comes in that second. A ping killed with
        # the host would make the answer 4304.
        self.ok("get")
        before = service_pid()
        call = M.api("curl", "-sS", "--max-time", "60", *signed_in(), M.api_url + "/webapi/entry.cgi?api=" + API +
                     "&version=1&method=test_internet", background=True)
        try:
            # The watch runs on the machine, one process a poll, so that a
            # slow machine still sees the ping within its second.
            pattern = r"^([^\x00]*/)?ping\x00%s\x00" % re.escape(testnet.NAME_SERVERS[0])
            watch = M.run("sh", "-c", 'end=$(($(date +%s) + 20)); until grep -qsaP -- "$1" /proc/[0-9]*/cmdline; do '
                          '[ "$(date +%s)" -lt "$end" ] || exit 3; done; systemctl restart quor-webapi.service',
                          "watch", pattern, check=False, timeout=60)
            self.assertNotEqual(watch.returncode, 3, "no ping of the name server")
            self.assertEqual(watch.returncode, 0, "the restart failed\n" + watch.stdout + watch.stderr)
        finally:
            out, err = call.communicate(timeout=60)
        self.assertTrue(json.loads(out).get("success"), out + err)
        self.assertNotEqual(service_pid(), before)


class T4SignIn(SystemCase):
    """People sign in as themselves, with accounts of the machine (pam_unix
    through the package's PAM service) in the package's groups, over HTTPS
    on the machine's leased address; machines with named tokens."""
    ACCOUNTS = {"alice": ("alice-Pa55-word", "quor-admin"), "bob": ("bob-Pa55-word", "quor-viewer"),
                "carol": ("carol-Pa55-word", None)}
    DROP_IN = "/etc/systemd/system/quor-webapi.socket.d/lan.conf"

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="quor-sign-in.")
        cls.addClassCleanup(shutil.rmtree, cls.work, True)
        cls.addClassCleanup(cls.remove_accounts)
        for account, (password, group) in cls.ACCOUNTS.items():
            M.run("useradd", "--no-create-home", "--shell", "/usr/sbin/nologin",
                  *(["--groups", group] if group else []), account)
            M.run("chpasswd", input="%s:%s\n" % (account, password))
        # The socket on the leased address too, where the host serves HTTPS
        # with the certificate it makes at its first start there.
        cls.address = lease_address()
        cls.url = "https://" + cls.address
        cls.addClassCleanup(cls.loopback_only)
        M.run("mkdir", "-p", os.path.dirname(cls.DROP_IN))
        M.put(cls.DROP_IN, ("[Socket]\nListenStream=%s:443\n" % cls.address).encode())
        cls.restart_socket()
        cert = M.run("cat", "/var/lib/quor-webapi/tls-cert.pem").stdout
        cls.cert = os.path.join(cls.work, "cert.pem")
        M.api_file(cls.cert, cert)

    @classmethod
    def restart_socket(cls):
        M.run("systemctl", "daemon-reload")
        M.run("systemctl", "stop", "quor-webapi.service", "quor-webapi.socket")
        M.run("systemctl", "start", "quor-webapi.socket")
        # The first request starts the host, which makes its certificate.
        answer = json.loads(M.api("curl", "-sS", "--max-time", "60", *signed_in(),
                                  M.api_url + "/webapi/entry.cgi?api=" + API + "&version=1&method=get").stdout)
        assert answer.get("success"), answer

    @classmethod
    def loopback_only(cls):
        M.run("rm", "-rf", os.path.dirname(cls.DROP_IN))
        cls.restart_socket()

    @classmethod
    def remove_accounts(cls):
        for account in cls.ACCOUNTS:
            M.run("userdel", account, check=False)

    def https(self, method, path, headers=(), body=None, kind="application/json"):
        """(HTTP status, answer, response headers) over HTTPS, trusting the
        host's own certificate alone, sent as the appliance's page sends it."""
        args = ["curl", "-sS", "--max-time", "60", "--cacert", self.cert, "-D", "/dev/stderr", "-X", method,
                "-H", "Origin: " + self.url]
        for header in headers:
            args += ["-H", header]
        if body is not None:
            args += ["-H", "Content-Type: " + kind, "--data-binary", body]
        out = M.api(*args, "-w", "\n%{http_code}", self.url + path)
        text, _, status = out.stdout.rpartition("\n")
        return int(status), json.loads(text), out.stderr

    def sign_in(self, account, password=None):
        """A cookie header of a new session, or None; and the answer."""
        body = json.dumps({"account": account, "password": password or self.ACCOUNTS[account][0]})
        status, answer, head = self.https("POST", "/webapi/session", body=body)
        cookie = re.search(r"(?mi)^set-cookie: (__Host-quor-session=[\w-]+)(;[^\r\n]*)", head)
        if status != 200:
            self.assertIsNone(cookie, head)
            return None, answer
        self.assertEqual(cookie.group(2), "; Path=/; Secure; HttpOnly; SameSite=Strict")
        return "Cookie: " + cookie.group(1), answer

    def api_call(self, credential, method, **params):
        """(HTTP status, answer) of a call with a session's cookie or a token."""
        form = "&".join(["api=" + API, "version=1", "method=" + method] + ["%s=%s" % kv for kv in params.items()])
        status, answer, _ = self.https("POST", "/webapi/entry.cgi", (credential,), form,
                                       "application/x-www-form-urlencoded")
        return status, answer

    def audit(self, since):
        return [e["MESSAGE"][len("audit: "):] for e in self.journal(since) if e.get("MESSAGE", "").startswith("audit: ")]

    def await_audit(self, since, part):
        deadline = time.monotonic() + 30
        while not [line for line in self.audit(since) if part in line]:
            self.assertLess(time.monotonic(), deadline, (part, self.audit(since)))
            time.sleep(0.1)

    def test_an_administrator_changes_a_viewer_sees_and_tests_and_others_are_refused(self):
        since = self.cursor()
        admin, answer = self.sign_in("alice")
        self.assertEqual((answer["data"]["account"], answer["data"]["role"]), ("alice", "administrator"))
        viewer, answer = self.sign_in("bob")
        self.assertEqual(answer["data"]["role"], "viewer")
        for account, password in (("alice", "not-" + self.ACCOUNTS["alice"][0]), ("carol", None), ("root", "x")):
            with self.subTest(account=account):
                cookie, answer = self.sign_in(account, password)
                self.assertIsNone(cookie)
                self.error(answer, 119)

        before = M.run("hostname").stdout.strip()
        status, answer = self.api_call(admin, "set", server_name="signed-in-box")
        self.assertEqual((status, answer.get("success")), (200, True), answer)
        self.assertEqual(M.run("hostname").stdout.strip(), "signed-in-box")
        status, answer = self.api_call(viewer, "get")
        self.assertEqual(answer["data"]["server_name"], "signed-in-box")
        self.assertEqual(self.api_call(viewer, "test_internet")[1], {"success": True, "data": None})
        status, answer = self.api_call(viewer, "set", server_name="viewer-box")
        self.assertEqual(status, 403)
        self.error(answer, 123)
        self.assertEqual(M.run("hostname").stdout.strip(), "signed-in-box")

        # Sign-out ends the session on the host, not only in the browser.
        status, answer, _ = self.https("DELETE", "/webapi/session", (admin,))
        self.assertEqual((status, answer["data"]["signed_in"]), (200, False))
        status, answer = self.api_call(admin, "get")
        self.assertEqual(status, 401)
        self.error(answer, 119)

        client = self.address
        audit = self.audit(since)
        for line in ("sign-in of account alice (administrator) from " + client,
                     "sign-in of account bob (viewer) from " + client,
                     'set by account alice from %s (QUOR.Core.Network, code 0): server_name "%s" -> "signed-in-box"'
                     % (client, before),
                     "refused account bob (viewer) from %s: QUOR.Core.Network set needs" % client,
                     "sign-in refused for account alice from %s: Authentication failure" % client,
                     "sign-in refused for account carol from %s: in neither quor-admin nor quor-viewer" % client,
                     "sign-out of account alice from " + client):
            self.assertTrue([a for a in audit if a.startswith(line)], (line, audit))
        # In the journal as the system's own sign-ins are: facility auth, notice.
        entries = [e for e in self.journal(since) if e.get("MESSAGE", "").startswith("audit: ")]
        self.assertEqual({(e.get("SYSLOG_FACILITY"), e["PRIORITY"]) for e in entries}, {("4", "5")})
        everything = M.run("journalctl", "--no-pager", "-o", "cat").stdout
        for password, _ in self.ACCOUNTS.values():
            self.assertNotIn(password, everything)
        self.ok("set", server_name=before)

    def test_leaving_the_administrators_group_ends_the_session(self):
        admin, _ = self.sign_in("alice")
        since = self.cursor()
        M.run("gpasswd", "--delete", "alice", "quor-admin")
        try:
            self.await_audit(since, "session of account alice from %s ended: its role changed from administrator "
                                    "to none" % self.address)
            status, answer = self.api_call(admin, "get")
            self.assertEqual(status, 401)
            self.error(answer, 119)
        finally:
            M.run("gpasswd", "--add", "alice", "quor-admin")

    def test_a_read_only_token_cannot_set_and_a_removed_token_stops(self):
        tokens = {}
        for name, scope in (("monitor", "--read-only"), ("fleet", "--read-write")):
            tokens[name] = "Authorization: Bearer " + M.run("quor-webapi", "token", "new", name, scope).stdout.strip()
        self.addCleanup(M.run, "rm", "-f", "/etc/quor-webapi/tokens/monitor", "/etc/quor-webapi/tokens/fleet")
        self.assertEqual(M.run("stat", "-c", "%a %U", "/etc/quor-webapi/tokens", "/etc/quor-webapi/tokens/monitor")
                         .stdout.split("\n")[:2], ["700 root", "600 root"])
        listed = M.run("quor-webapi", "token", "list").stdout.splitlines()
        self.assertEqual([line.split("\t")[:2] for line in listed], [["fleet", "read-write"], ["monitor", "read-only"]])
        self.assertEqual(self.api_call(tokens["monitor"], "get")[1]["success"], True)
        status, answer = self.api_call(tokens["monitor"], "set", arp_ignore="true")
        self.assertEqual(status, 403)
        self.error(answer, 123)
        self.assertEqual(M.run("cat", ARP_IGNORE).stdout.strip(), "0")
        self.assertEqual(self.api_call(tokens["fleet"], "get")[1]["success"], True)
        # Revoked by removing its file, without a restart.
        pid = service_pid()
        M.run("rm", "/etc/quor-webapi/tokens/fleet")
        removed = time.monotonic()
        while self.api_call(tokens["fleet"], "get")[0] != 401:
            self.assertLess(time.monotonic() - removed, 30, "the removed token still signs in")
        print("\n  the removed token was refused %.3f s after its file went" % (time.monotonic() - removed),
              file=sys.stderr)
        self.assertEqual(service_pid(), pid)


class T4Service(SystemCase):
    """The host as a service an administrator watches: journal fields,
    health and counters, its configuration file."""

    def test_a_refused_set_is_in_the_journal_with_its_fields(self):
        self.error(self.call("set", server_name="bad_name!"), 4302)
        entries = await_journal(["QUOR_CODE=4302"])
        self.assertTrue(entries, "no entry of QUOR_CODE=4302")
        e = entries[-1]
        fields = {k: e.get(k) for k in ("MESSAGE_ID", "QUOR_API", "QUOR_METHOD", "QUOR_VERSION", "QUOR_HTTP_METHOD",
                                        "QUOR_HTTP_STATUS", "QUOR_CALLER", "SYSLOG_IDENTIFIER")}
        self.assertEqual({"MESSAGE_ID": "435c0400838e473cbf6d4d7303729146", "QUOR_API": API, "QUOR_METHOD": "set",
                          "QUOR_VERSION": "1", "QUOR_HTTP_METHOD": "POST", "QUOR_HTTP_STATUS": "200",
                          "QUOR_CALLER": "token token", "SYSLOG_IDENTIFIER": "quor-webapi"}, fields)
        self.assertRegex(e.get("QUOR_CLIENT", ""), r"^\d+\.\d+\.\d+\.\d+$", e)
        self.assertRegex(e.get("QUOR_DURATION_MS", ""), r"^\d+\.\d$", e)
        self.assertIn("code=4302 http=200", e["MESSAGE"])
        # The start-up line is found by its MESSAGE_ID.
        started = await_journal(["MESSAGE_ID=47869aadad874d1fb4f9c9b57dc1371b"])
        self.assertTrue(started and "listening on" in started[-1]["MESSAGE"], started)

    def test_health_needs_no_token_and_the_counters_need_it(self):
        health = M.api("curl", "-sS", "--max-time", "60", "-w", " %{http_code}", M.api_url + "/webapi/health").stdout
        self.assertEqual("up\n 200", health)
        refused = M.api("curl", "-sS", "--max-time", "60", "-o", "/dev/null", "-w", "%{http_code}",
                        M.api_url + "/webapi/metrics").stdout
        self.assertEqual("401", refused)
        text = metrics()
        self.assertRegex(text, r'(?m)^quor_webapi_answers_total\{status="200",code="0"\} [1-9]\d*$')
        self.assertRegex(text, r'(?m)^quor_webapi_refusals_total\{reason="credential"\} [1-9]\d*$')
        self.assertRegex(text, r"(?m)^quor_webapi_handler_threads 16$")


class T4Watchdog(SystemCase):
    DROP_IN = "/run/systemd/system/quor-webapi.service.d/stall.conf"

    def tearDown(self):
        M.run("rm", "-rf", os.path.dirname(self.DROP_IN))
        M.run("systemctl", "daemon-reload")
        M.run("systemctl", "restart", "quor-webapi.service")
        self.ok("get")
        # The restarts here count toward the unit's start limit (5 in 10 s),
        # which the checks after this one must not inherit.
        M.run("systemctl", "reset-failed", "quor-webapi.service")

    def test_a_stopped_event_loop_gets_the_service_restarted(self):
        # The test-only stall, and a short watchdog time to keep the test short.
        M.run("mkdir", "-p", os.path.dirname(self.DROP_IN))
        M.put(self.DROP_IN, b"[Service]\nEnvironment=QUOR_WEBAPI_TEST_STALL=1\nWatchdogSec=4\n")
        M.run("systemctl", "daemon-reload")
        M.run("systemctl", "restart", "quor-webapi.service")
        self.ok("get")
        pid, restarts = service_pid(), service_restarts()
        since = self.cursor()
        started = time.monotonic()
        M.run("systemctl", "kill", "--kill-whom=main", "--signal=SIGUSR2", "quor-webapi.service")
        self.assertTrue(await_service_running(other_than=pid), "the service was not restarted")
        took = time.monotonic() - started
        print("\n  stall to a new host serving: %.1f s (WatchdogSec=4)" % took, file=sys.stderr)
        self.assertEqual(restarts + 1, service_restarts())
        # The old host said which part stood still, once.
        lines = [e for e in self.journal(since) if e.get("MESSAGE_ID") == "348296f2f2814092b46f679f9fd815a1"]
        self.assertEqual(1, len(lines), lines)
        self.assertIn("the acceptor", lines[0]["MESSAGE"])
        self.assertEqual(str(pid), lines[0]["_PID"])
        self.ok("get")


class T5AsInstalledTests(SystemCase):
    def test_the_packages_dep8_tests_pass(self):
        # As autopkgtest runs them: from the top of the source tree, as root,
        # AUTOPKGTEST_TMP a new folder; a test fails on a status other than 0
        # and, without allow-stderr, on anything written to standard error.
        tests = dep8_tests(DEP8_DIR)
        self.assertTrue(tests)
        work = M.run("mktemp", "-d").stdout.strip()
        try:
            M.run("mkdir", "-p", work + "/src/debian/tests")
            for name in os.listdir(DEP8_DIR):
                path = os.path.join(DEP8_DIR, name)
                with open(path, "rb") as f:
                    M.put("%s/src/debian/tests/%s" % (work, name), f.read())
                M.run("chmod", "755" if os.access(path, os.X_OK) else "644", "%s/src/debian/tests/%s" % (work, name))
            for test in tests:
                with self.subTest(test["name"]):
                    missing = [d for d in test["depends"] if M.run("dpkg-query", "-W", "-f", "${Status}", d,
                                                                   check=False).stdout != "install ok installed"]
                    if missing:
                        self.skipTest("not installed on this machine, which reaches no mirror: " + " ".join(missing))
                    tmp = M.run("mktemp", "-d", "-p", work).stdout.strip()
                    r = M.run("env", "-C", work + "/src", "AUTOPKGTEST_TMP=" + tmp, "debian/tests/" + test["name"],
                              check=False, timeout=600)
                    if r.returncode == 77 and "skippable" in test["restrictions"]:
                        self.skipTest(r.stdout + r.stderr)
                    self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                    if "allow-stderr" not in test["restrictions"]:
                        self.assertEqual(r.stderr, "", r.stdout)
        finally:
            M.run("rm", "-rf", work)


class T5Upgrade(SystemCase):
    def test_reinstall_upgrade_and_restart_lose_no_request_and_keep_the_socket(self):
        def install(deb):
            with open(deb, "rb") as f:
                M.put(DEB_ON_MACHINE, f.read())
            return lambda: M.run("apt-get", "install", "-y", "--reinstall", DEB_ON_MACHINE, timeout=300)

        def restart():
            return lambda: M.run("systemctl", "restart", "quor-webapi.service")

        for name, prepare in (("reinstall", lambda: install(DEBS["same"])),
                              ("upgrade", lambda: install(DEBS["newer"])), ("restart", restart)):
            with self.subTest(name):
                act = prepare()
                self.ok("get")
                pid, since = service_pid(), socket_since()
                stop = threading.Event()
                results = []
                auth = signed_in()

                def loop():
                    while not stop.is_set():
                        r = M.api("curl", "-sS", "--max-time", "30", *auth, M.api_url + "/webapi/entry.cgi?api=" + API +
                                  "&version=1&method=get", check=False)
                        results.append((r.returncode, r.stdout, r.stderr))

                threads = [threading.Thread(target=loop) for _ in range(3)]
                for t in threads:
                    t.start()
                def settle(answers):
                    # Half a second and some answers, whichever is longer: a
                    # slow machine answers fewer requests in the same time.
                    end, deadline = time.monotonic() + 0.5, time.monotonic() + 60
                    while (time.monotonic() < end or len(results) < answers) and time.monotonic() < deadline:
                        time.sleep(0.05)

                try:
                    settle(6)
                    act()
                    settle(len(results) + 6)
                finally:
                    stop.set()
                    for t in threads:
                        t.join()
                # Every request is answered with success: the old host answers
                # what it accepted before it exits, and the socket, never
                # restarted, holds every connection made meanwhile for the new
                # one. A refused connection (curl 7), one closed unanswered (52,
                # 56) or a busy answer (code 120) fails.
                self.assertGreater(len(results), 10)
                self.assertEqual([r for r in results if r[0] != 0 or not answered(r[1])], [])
                self.assertNotEqual(service_pid(), pid)  # the service was restarted
                self.assertEqual(socket_since(), since)  # its socket was not
        version = M.run("dpkg-query", "-W", "-f", "${Version}", "quor-webapi").stdout
        self.assertEqual(version, DEBS["newer_version"])


class T5UpgradeKeepsSettings(SystemCase):
    CONF = "/etc/quor-webapi/quor-webapi.conf"

    def test_a_changed_setting_survives_an_upgrade(self):
        # As the install guide says: one line in the configuration file, then
        # a restart takes it up.
        packaged = M.run("cat", self.CONF).stdout
        self.assertIn("\ntoken-file = /etc/quor-webapi/token\n", packaged)
        # The checks after this one run with the packaged settings.
        self.addCleanup(M.run, "systemctl", "restart", "quor-webapi.service")
        self.addCleanup(M.put, self.CONF, packaged.encode())
        M.put(self.CONF, (packaged + "threads = 3\n").encode())
        M.run("systemctl", "restart", "quor-webapi.service")
        self.assertRegex(metrics(), r"(?m)^quor_webapi_handler_threads 3$")
        pid = service_pid()
        with open(DEBS["newer"], "rb") as f:
            M.put(DEB_ON_MACHINE, f.read())
        M.run("env", "DEBIAN_FRONTEND=noninteractive", "apt-get", "install", "-y", "--reinstall", DEB_ON_MACHINE,
              timeout=300)
        self.assertEqual(packaged + "threads = 3\n", M.run("cat", self.CONF).stdout)
        self.assertNotEqual(pid, service_pid())  # the upgrade restarted it
        self.assertRegex(metrics(), r"(?m)^quor_webapi_handler_threads 3$")
        self.ok("get")


class T6Purge(SystemCase):
    def test_purge_leaves_nothing_of_the_package(self):
        M.run("apt-get", "purge", "-y", "quor-webapi", *OTHERS, timeout=300)
        M.run("rm", DEB_ON_MACHINE, *OTHERS.values())
        found = M.run("sh", "-c", "find / -xdev \\( -path /proc -o -path /sys \\) -prune -o -print | "
                                  "grep -i quor; find /run -print | grep -i quor; true").stdout.split()
        self.assertEqual(found, [])
        after = set(M.run("sh", "-c", "find /etc /usr /var/lib -xdev -print").stdout.split())
        # What the machine itself changes meanwhile: apt's and dpkg's records,
        # and the backups its own account tools keep of the files they edit
        # (the package's groups, the test's accounts), which are the system's.
        new = sorted(p for p in after - BEFORE - ACCOUNT_BACKUPS
                     if not p.startswith(("/var/lib/dpkg/", "/var/lib/apt/", "/var/lib/dhcp/", "/var/lib/systemd/")))
        self.assertEqual(new, [])
        self.assertEqual(M.run("systemctl", "is-active", "quor-webapi.socket", check=False).stdout.strip(),
                         "inactive")
        # The sign-in's groups went with it.
        self.assertEqual(M.run("getent", "group", "quor-admin", "quor-viewer", check=False).stdout, "")


def kernel_rules():
    """The appliance's source rules, each with the routes of its table."""
    out = {}
    for family in ("-4", "-6"):
        for line in M.run("ip", family, "rule", "show", "pref", ROUTING_PREF).stdout.splitlines():
            source, table = re.search(r"from (\S+) lookup (\S+)", line).groups()
            routes = M.run("ip", family, "route", "show", "table", table).stdout
            out[source] = sorted(re.sub(r"\s+", " ", r).strip() for r in routes.splitlines())
    return out


def end_lease(ifname):
    """The interface's lease ends as its client ends it: the client stops
    (dhclient), releases it (dhcpcd), or the link goes down (networkd)."""
    if STACK == "networkd":
        M.run("networkctl", "down", ifname)
    elif dhclient():
        M.run("dhclient", "-x", "-4", "-pf", "/run/dhclient.%s.pid" % ifname,
              "-lf", "/var/lib/dhcp/dhclient.%s.leases" % ifname, ifname)
    else:
        M.run("dhcpcd", "-k", ifname)


def lease_again(ifname):
    """After end_lease(): the interface takes a lease again, its router
    known to the routing when this returns."""
    if STACK == "networkd":
        M.run("networkctl", "up", ifname)
        M.run("networkctl", "renew", ifname, check=False)
        M.run("/lib/systemd/systemd-networkd-wait-online", "-i", ifname, "--timeout=60", timeout=90)
    elif dhclient():
        renew(ifname)
    else:
        # ifupdown's own way of starting the client on the interface; it
        # returns once the lease is taken and the hooks have run.
        M.run("dhcpcd", ifname, timeout=90)


def arp_ignore_in_kernel():
    return M.run("cat", ARP_IGNORE).stdout.strip() == "1"


class RoutingCase(SystemCase):
    """Needs the second network (NET2): the machine on two LANs, a gateway each."""

    def setUp(self):
        if NET2 is None:
            self.skipTest("this machine has no second network")

    def far_answers(self, name):
        """A ping and an HTTPS page (a TCP connection) from the far host to
        the second interface's address, by the appliance's own name: the
        replies captured on the second gateway's two links."""
        with testnet.capture(NET2.peer_ns, ["lan1", "wan1"], ETH1) as seen:
            NET2.peer("ping", "-c", "2", "-W", "10", "-I", testnet.FAR, ETH1)
            page = NET2.peer("curl", "-sSk", "--max-time", "60", "--interface", testnet.FAR, "--resolve",
                             "%s:443:%s" % (name, ETH1), "-o", "/dev/null", "-w", "%{http_code}",
                             "https://%s/" % name, check=False)
        self.assertEqual(page.stdout, "200", page.stderr)
        return seen


def listen_on_the_lan():
    """The install guide's LAN example: the socket also listens on the second
    interface's address."""
    if M.run("test", "-e", "/etc/systemd/system/quor-webapi.socket.d/lan.conf", check=False).returncode == 0:
        return
    M.run("mkdir", "-p", "/etc/systemd/system/quor-webapi.socket.d")
    M.put("/etc/systemd/system/quor-webapi.socket.d/lan.conf", ("[Socket]\nListenStream=%s\n" % LAN_LISTENER).encode())
    lan_socket_restart()


def lan_socket_restart():
    """The socket restarted with its service stopped first (a socket whose
    service runs is not restarted), the service's start count cleared: the
    reinstall, upgrade and restarts of the checks before may have started
    it as often as systemd's start limit lets it be within its interval."""
    M.run("systemctl", "reset-failed", "quor-webapi.service", "quor-webapi.socket", check=False)
    try:
        T4SignIn.restart_socket()
    except subprocess.CalledProcessError as e:
        raise AssertionError("the socket with the LAN listener serves nothing: %s\n%s" % (e, M.run(
            "journalctl", "-b", "--no-pager", "-n", "60", "-u", "quor-webapi.socket", "-u", "quor-webapi.service",
            check=False).stdout)) from e


class T5xRouting(RoutingCase):
    @classmethod
    def setUpClass(cls):
        if NET2 is not None:
            listen_on_the_lan()

    def test_then_a_renewal_records_the_second_gateway_and_its_end_takes_it_away(self):
        gateway = "default via %s dev eth1" % testnet.SECOND_GATEWAY
        recorded = "/run/quor/gateways/eth1.v4"
        if STACK == "networkd":
            # No hook: networkd puts the second lease's router in the main
            # table (behind the first's metric), where the routing finds it.
            renew("eth1")
            self.assertIn(gateway, M.run("ip", "route").stdout)
        else:
            # The lease of before the install is known from the client's
            # file; from the next renewal on the exit hook records each
            # lease's router.
            self.assertEqual(M.run("test", "-e", recorded, check=False).returncode, 1)
            renew("eth1")
            self.assertEqual(M.run("cat", recorded).stdout.split(), [testnet.SECOND_GATEWAY])
        self.assertIn("default via %s dev eth0" % testnet.GATEWAY, M.run("ip", "route").stdout)
        self.ok("set", multi_gateway="true")
        try:
            end_lease("eth1")
            self.assertTrue(testnet.until(lambda: ETH1 not in kernel_rules()), kernel_rules())
            self.assertTrue(testnet.until(lambda: M.run("test", "-e", recorded, check=False).returncode == 1))
        finally:
            lease_again("eth1")
        self.assertTrue(testnet.until(lambda: gateway in kernel_rules().get(ETH1, [])), kernel_rules())
        self.ok("set", multi_gateway="false")

    def test_replies_leave_through_the_gateway_of_the_interface_they_came_in_on(self):
        name = M.run("hostname").stdout.strip()
        for on in (True, False):
            with self.subTest(multi_gateway=on):
                self.ok("set", multi_gateway=json.dumps(on))
                seen = self.far_answers(name)
                if on:
                    self.assertGreaterEqual(seen["lan1"], 4, seen)
                    self.assertEqual(seen["wan1"], 0, seen)
                    self.assertIn(ETH1, kernel_rules())
                    self.assertIn("default via %s dev eth1" % testnet.SECOND_GATEWAY, kernel_rules()[ETH1])
                else:
                    self.assertEqual(seen["lan1"], 0, seen)
                    self.assertGreaterEqual(seen["wan1"], 4, seen)
                    self.assertEqual(kernel_rules(), {})

    def test_arp_ignore_answers_only_on_the_owning_interface(self):
        for on in (True, False):
            with self.subTest(arp_ignore=on):
                self.ok("set", arp_ignore=json.dumps(on))
                self.assertEqual(arp_ignore_in_kernel(), on)
                arping = NET2.peer("arping", "-c", "1", "-w", "5" if on else "30", "-I", "lan1", lease_address(),
                                   check=False)
                self.assertEqual(arping.returncode, 1 if on else 0, arping.stdout + arping.stderr)
                self.assertEqual(lease_address() in kernel_rules(), on)


class T5yReboot(RoutingCase):
    @classmethod
    def setUpClass(cls):
        if NET2 is not None:
            listen_on_the_lan()

    @classmethod
    def tearDownClass(cls):
        # The LAN example was this test's own: purge finds the machine as it was.
        if NET2 is not None:
            M.run("rm", "-rf", "/etc/systemd/system/quor-webapi.socket.d")
            lan_socket_restart()

    def test_a_reboot_keeps_every_setting_and_get_agrees_with_the_kernel(self):
        self.ok("set", server_name="systest-box3", dns_manual="true", dns_primary="192.0.2.77",
                dns_secondary="192.0.2.78", arp_ignore="true", multi_gateway="true")
        before = self.ok("get")
        rules = kernel_rules()
        self.assertIn(ETH1, rules)
        M.reboot()
        bring_back()
        # The second lease's rule comes with that lease, during the boot.
        deadline = time.monotonic() + 60
        while kernel_rules() != rules and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertEqual(kernel_rules(), rules)
        after = self.ok("get")
        self.assertEqual(after, before)
        self.assertEqual((after["arp_ignore"], after["multi_gateway"]), (True, True))
        self.assertTrue(arp_ignore_in_kernel(), M.run("journalctl", "-b", "-u", "quor-network-boot.service",
                                                      "--no-pager", check=False).stdout)
        self.assertEqual(M.run("hostname").stdout.strip(), "systest-box3")
        self.assertEqual(resolv_servers(), ["192.0.2.77", "192.0.2.78"])
        self.assertEqual(M.run("systemctl", "is-active", "quor-webapi.socket").stdout.strip(), "active")
        # The watcher follows the kernel since the boot, never restarted.
        self.assertEqual(M.run("systemctl", "show", "-P", "NRestarts,ActiveState", "quor-routing.service").stdout.split(),
                         ["0", "active"])
        self.assertIn(LAN_LISTENER, M.run("ss", "-Hltn").stdout)
        boot = M.run("journalctl", "-b", "-u", "quor-network-boot.service", "--no-pager", "-o", "cat").stdout
        self.assertIn("boot: arp_ignore=yes (kernel switch 1, policy routing started), multi_gateway=yes", boot)
        # And for real: the far host reaches the appliance by its name, the
        # replies through the second gateway.
        seen = self.far_answers("systest-box3")
        self.assertEqual(seen["wan1"], 0, seen)
        self.assertGreaterEqual(seen["lan1"], 4, seen)
        self.ok("set", arp_ignore="false", multi_gateway="false", dns_manual="false")


BEFORE = set()
ACCOUNT_BACKUPS = {"/etc/%s-" % f for f in ("passwd", "group", "shadow", "gshadow", "subuid", "subgid")}


def _answer(body):
    try:
        return json.loads(body)
    except ValueError:
        return {}


def answered(body):
    return _answer(body).get("success") is True


def newer_deb(deb, workdir):
    """The same package with a higher version, for an upgrade."""
    tree = os.path.join(workdir, "newer")
    subprocess.run(["dpkg-deb", "-R", deb, tree], check=True)
    control = os.path.join(tree, "DEBIAN", "control")
    with open(control) as f:
        text = f.read()
    version = re.search(r"^Version: (\S+)$", text, re.M).group(1) + "+systest1"
    with open(control, "w") as f:
        f.write(re.sub(r"^Version: \S+$", "Version: " + version, text, flags=re.M))
    out = os.path.join(workdir, "quor-webapi_%s.deb" % version)
    subprocess.run(["dpkg-deb", "-b", "--root-owner-group", tree, out], check=True, stdout=subprocess.DEVNULL)
    return out, version


def bring_back():
    """Waits for the machine's leases after its boot."""
    deadline = time.monotonic() + 90
    while not lease_address() or NET2 is not None and ETH1 not in M.run("ip", "-4", "-o", "addr").stdout:
        if time.monotonic() > deadline:
            unit = "systemd-networkd" if STACK == "networkd" else "networking"
            raise RuntimeError("no DHCP lease: %s" % M.run("journalctl", "-b", "--no-pager",
                                                           "-u", unit).stdout[-3000:])
        time.sleep(0.2)


def bring_up(machine, net, debs, workdir, net2=None):
    global M, NET, NET2, BEFORE
    deb, others = debs[0], debs[1:]
    M, NET, NET2 = machine, net, net2
    bring_back()
    # resolved takes the lease's servers after networkd has the address.
    servers_become(testnet.NAME_SERVERS)
    BEFORE = set(M.run("sh", "-c", "find /etc /usr /var/lib -xdev -print").stdout.split())
    DEBS["same"] = deb
    DEBS["newer"], DEBS["newer_version"] = newer_deb(deb, workdir)
    with open(deb, "rb") as f:
        M.put(DEB_ON_MACHINE, f.read())
    OTHERS.clear()
    for other in others:
        name = deb_package(other)
        OTHERS[name] = "/root/%s.deb" % name
        with open(other, "rb") as f:
            M.put(OTHERS[name], f.read())
    M.run("env", "DEBIAN_FRONTEND=noninteractive", "apt-get", "install", "-y", DEB_ON_MACHINE, *OTHERS.values(),
          timeout=300)


def deb_package(deb):
    return subprocess.run(["dpkg-deb", "-f", deb, "Package"], check=True, capture_output=True,
                          text=True).stdout.strip()


def runtime_debs(folder):
    """What an appliance installs of the .debs in `folder`: every package but
    the development and debug-symbol ones, quor-webapi first."""
    debs = {deb_package(d): d for d in glob.glob(os.path.join(folder, "*.deb"))}
    names = sorted(n for n in debs if n != "quor-webapi" and not n.endswith(("-dev", "-dbgsym")))
    return [debs[n] for n in ["quor-webapi"] + names] if "quor-webapi" in debs else []


def run_against(machine, net, debs, workdir, argv=(), net2=None):
    """Installs `debs` (runtime_debs()) on a booted `machine` whose network is
    `net` (a testnet.TestNetwork, started) and runs every check; 0 when all
    pass. The routing and reboot checks need `net2` (a
    testnet.SecondNetwork on the machine's eth1) and a machine that can
    reboot."""
    bring_up(machine, net, debs, workdir, net2)
    # This module's cases, also when another program calls run_against().
    program = unittest.main(module=sys.modules[__name__], argv=[sys.argv[0]] + list(argv),
                            exit=False, verbosity=2)
    return 0 if program.result.wasSuccessful() and program.result.testsRun else 1


# The restrictions a machine of this test honours: its commands run as root,
# it boots its own systemd, and it is thrown away at the end.
DEP8_RESTRICTIONS = {"needs-root", "isolation-container", "allow-stderr", "breaks-testbed", "skippable"}


def dep8_tests(folder):
    """The tests that `folder`/control declares, in autopkgtest's DEP-8 format,
    as dicts of name, restrictions and depends (package names). Raises
    ValueError for what this runner does not honour (Test-Command, "@",
    another restriction)."""
    with open(os.path.join(folder, "control")) as f:
        text = "\n".join(line for line in f.read().splitlines() if not line.startswith("#"))
    tests = []
    for stanza in re.split(r"\n\s*\n", text.strip()):
        fields, key = {}, None
        for line in stanza.splitlines():
            if line[:1].isspace() and key:
                fields[key] += " " + line.strip()
            else:
                key, _, value = line.partition(":")
                key = key.strip().lower()
                fields[key] = value.strip()
        if set(fields) - {"tests", "restrictions", "depends"} or "tests" not in fields:
            raise ValueError("%s/control: fields %s not taken here" % (folder, sorted(fields)))
        restrictions = set(re.split(r"[\s,]+", fields.get("restrictions", ""))) - {""}
        depends = [re.match(r"[\w.+-]+", d.split("|")[0].strip()).group(0)
                   for d in fields.get("depends", "").split(",") if d.strip()]
        if restrictions - DEP8_RESTRICTIONS or "@" in fields.get("depends", ""):
            raise ValueError("%s/control: %s is not honoured here" % (folder, stanza))
        for name in re.split(r"[\s,]+", fields["tests"]):
            tests.append({"name": name, "restrictions": restrictions, "depends": depends})
    return tests


def dep8_depends(tests):
    return sorted({d for t in tests for d in t["depends"]})


def nspawn_possible():
    if shutil.which("systemd-nspawn") is None or shutil.which("debootstrap") is None:
        return "systemd-nspawn or debootstrap missing"
    if os.geteuid() != 0:
        return "containers need root"
    return None


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--debs", required=True, help="folder of the built .debs")
    p.add_argument("--hosts-file", required=True, help="the module's public host names (build's network/internet_hosts)")
    p.add_argument("--workdir", default=os.environ.get("TMPDIR", "/var/tmp"))
    p.add_argument("--release", default=stock_root.machine_release() or "bookworm",
                   help="the stock machine's Debian release (default: this machine's)")
    p.add_argument("--stack", choices=sorted(NETWORK_CONFIG), default="ifupdown")
    a, rest = p.parse_known_args()
    global STACK
    STACK = a.stack
    why = nspawn_possible()
    if why:
        print("system test skipped: " + why)
        return 77
    debs = runtime_debs(a.debs)
    if not debs:
        print("system test skipped: no quor-webapi_*.deb in %s (tools/build-deb.sh makes them)" % a.debs)
        return 77
    with open(a.hosts_file) as f:
        hosts = [line.strip() for line in f if line.strip()]
    # What the package's as-installed tests need is on the machine too: it
    # reaches no mirror to install it from.
    ours = {deb_package(d) for d in debs}
    root = stock_root.stock_root(debs, suite=a.release, stack=a.stack,
                                 extra=[d for d in dep8_depends(dep8_tests(DEP8_DIR)) if d not in ours])
    work = tempfile.mkdtemp(prefix="quor-system.", dir=a.workdir)
    machine = net = net2 = None
    try:
        machine = machine_mod.NspawnMachine(root, work)
        # As the administrator of a stock machine configures it.
        for path, text in NETWORK_CONFIG[a.stack]:
            os.makedirs(os.path.dirname(os.path.join(machine.root, path)), exist_ok=True)
            with open(os.path.join(machine.root, path), "w") as f:
                f.write(text)
        for path, text in (("etc/hostname", "systest\n"), ("etc/hosts", "127.0.0.1\tlocalhost\n")):
            with open(os.path.join(machine.root, path), "w") as f:
                f.write(text)
        net = testnet.TestNetwork(machine.netns, os.path.join(work, "net"), "eth0", hosts)
        net.start()
        net2 = testnet.SecondNetwork(machine.netns, net.peer_ns, os.path.join(work, "net2"), "eth1",
                                     dhcp=True, mac=ETH1_MAC, address=ETH1)
        net2.start()
        machine.boot()
        return run_against(machine, net, debs, work, rest, net2)
    finally:
        if machine:
            machine.close()
        if net2:
            net2.stop()
        if net:
            net.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
