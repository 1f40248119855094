#!/usr/bin/env python3
"""End-to-end tests: quor-webapi serves the network module from a sandboxed
appliance (appliance/sandbox/sandbox) and is driven over HTTP on loopback,
through the socket the launcher binds before entering the namespaces. What
the appliance should have changed is checked inside it, with `sandbox exec`,
and in its root folder.

usage: e2e_test.py --sandbox S --host H --modules DIR --platform LIB
                   --hosts-file F --make-root M --pam-matrix SO [unittest arguments]
Exits 77 (skipped) where this machine cannot make the namespaces."""
import collections
import errno
import fcntl
import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

sys.dont_write_bytecode = True  # keep the source folder clean
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import api_description  # noqa: E402
import sandboxed  # noqa: E402

ARGS = None
# Every answer the tests receive is held against the API's description.
DESCRIPTION = api_description.Description()
API = sandboxed.API
EVENT_HOSTNAME = "0x11801100"
EVENT_DNS = "0x11801103"
ARP_IGNORE = "/proc/sys/net/ipv4/conf/all/arp_ignore"
REQUEST_TIMEOUT = sandboxed.REQUEST_TIMEOUT


class Appliance(sandboxed.Appliance):
    """One sandboxed appliance with the host serving the module inside, its
    platform calls journaled."""

    def __init__(self, *sandbox_args, hostname="e2e", host_args=(), host_env=()):
        # The journal is a file of the machine: the launcher is given its
        # path before the appliance's folder exists, so it gets one of its own.
        fd, self.journal = tempfile.mkstemp(prefix="quor-e2e-journal.")
        os.close(fd)
        env = dict(os.environ, QUOR_JOURNAL=self.journal,
                   LD_LIBRARY_PATH=os.path.dirname(ARGS.platform))
        try:
            super().__init__(ARGS, "--hostname", hostname, *sandbox_args, host_args=host_args,
                             env=env, prefix="quor-e2e.", description=DESCRIPTION, host_env=host_env)
        except BaseException:
            self.remove_journal()
            raise

    def remove(self):
        super().remove()
        self.remove_journal()

    def remove_journal(self):
        try:
            os.unlink(self.journal)
        except FileNotFoundError:
            pass

    def read(self, path):
        """A file as the appliance sees it."""
        return self.run("cat", path).stdout

    def renew(self, *servers):
        subprocess.run([ARGS.sandbox, "renew", str(self.pid), *servers],
                       check=True, timeout=REQUEST_TIMEOUT)

    def events(self):
        try:
            return self.root_file("var/log/quor/events.log").splitlines()
        except FileNotFoundError:
            return []

    def journal_calls(self):
        try:
            with open(self.journal) as f:
                return [json.loads(line) for line in f]
        except FileNotFoundError:
            return []


class ApplianceCase(unittest.TestCase):
    """One appliance for the class; tests set what they check."""
    sandbox_args = ()
    hostname = "e2e"

    @classmethod
    def setUpClass(cls):
        cls.box = Appliance(*cls.sandbox_args, hostname=cls.hostname)
        # Also when a subclass's set-up fails after this, which skips
        # tearDownClass; removing twice is harmless.
        cls.addClassCleanup(cls.box.remove)

    @classmethod
    def tearDownClass(cls):
        cls.box.remove()

    def ok(self, method, **params):
        status, answer = self.box.call(method, **params)
        self.assertEqual(status, 200, answer)
        self.assertIsInstance(answer, dict, answer)
        self.assertTrue(answer.get("success"), answer)
        return answer.get("data")

    def error(self, answer, code):
        self.assertIsInstance(answer, dict, answer)
        self.assertFalse(answer.get("success"), answer)
        self.assertEqual(answer["error"]["code"], code, answer)
        self.assertEqual(answer["error"]["errors"][0]["code"], code, answer)

    def get(self):
        return self.ok("get")


class GetTest(ApplianceCase):
    hostname = "e2e-get"

    def test_get_answers_the_appliance_as_it_runs(self):
        data = self.get()
        self.assertEqual(self.box.run("hostname").stdout.strip(), "e2e-get")
        self.assertEqual(data["server_name"], "e2e-get")
        # The name server is the one the first DHCP lease handed out.
        self.assertEqual((data["dns_primary"], data["dns_secondary"], data["dns_manual"]),
                         ("192.0.2.53", "", False))
        self.assertEqual(data["gateway"], "192.0.2.1")
        self.assertEqual(data["v6gateway"], "2001:db8::1")
        self.assertEqual(data["gateway_info"], {
            "ifname": "eth0", "ip": "192.0.2.10", "mask": "255.255.255.0",
            "type": "ethernet", "status": "connected", "use_dhcp": True})
        self.assertEqual((data["arp_ignore"], data["multi_gateway"], data["enable_windomain"]),
                         (False, False, False))

    def test_get_follows_the_running_system(self):
        # Changed behind the module's back: get reads afresh every time.
        self.box.run("ip", "route", "replace", "default", "via", "192.0.2.254", "dev", "eth0")
        self.box.run("ip", "-6", "route", "del", "default")
        try:
            data = self.get()
            self.assertEqual((data["gateway"], data["v6gateway"]), ("192.0.2.254", ""))
        finally:
            self.box.run("ip", "route", "replace", "default", "via", "192.0.2.1", "dev", "eth0")
            self.box.run("ip", "-6", "route", "replace", "default", "via", "2001:db8::1", "dev", "eth0")
        self.assertEqual(self.get()["gateway"], "192.0.2.1")

    def test_the_api_description_is_served_with_the_page(self):
        # The check of every answer compares this one with the file.
        status, answer = self.box.request("GET", "/openapi.json")
        self.assertEqual((status, answer["openapi"]), (200, DESCRIPTION.doc["openapi"]))

    def test_get_over_post_and_json_body_answers_the_same(self):
        expected = self.get()
        status, answer = self.box.call("get", post=True)
        self.assertEqual((status, answer.get("data")), (200, expected), answer)
        body = json.dumps({"api": API, "version": 1, "method": "get"})
        status, answer = self.box.request("POST", "/webapi/entry.cgi", body,
                                          {"Content-Type": "application/json"})
        self.assertEqual((status, answer.get("data")), (200, expected), answer)


class SetTest(ApplianceCase):
    hostname = "e2e-set"

    def test_host_name(self):
        current = self.get()["server_name"]
        data = self.ok("set", server_name="e2e-renamed")
        self.assertIs(data["hostname_changed_and_join_domain"], False)
        self.assertEqual(self.get()["server_name"], "e2e-renamed")
        self.assertEqual(self.box.run("hostname").stdout.strip(), "e2e-renamed")
        self.assertEqual(self.box.root_file("etc/hostname").strip(), "e2e-renamed")
        changes = [e for e in self.box.events() if f"code={EVENT_HOSTNAME}" in e]
        self.assertTrue(changes and changes[-1].endswith(f'"{current}" "e2e-renamed" "" ""'),
                        self.box.events())
        # The same name again changes nothing and records nothing.
        self.ok("set", server_name="e2e-renamed")
        self.assertEqual(len([e for e in self.box.events() if f"code={EVENT_HOSTNAME}" in e]),
                         len(changes))
        self.assertNotEqual(socket.gethostname(), "e2e-renamed")

    def test_manual_name_servers_survive_renewal_then_automatic_again(self):
        dns_events = lambda: [e for e in self.box.events() if f"code={EVENT_DNS}" in e]
        before = len(dns_events())
        self.ok("set", dns_manual="true", dns_primary="192.0.2.54", dns_secondary="2001:db8::53")
        data = self.get()
        self.assertEqual((data["dns_manual"], data["dns_primary"], data["dns_secondary"]),
                         (True, "192.0.2.54", "2001:db8::53"))
        self.assertEqual(len(dns_events()), before + 1)
        servers = lambda: re.findall(r"^nameserver\s+(\S+)", self.box.read("/etc/resolv.conf"), re.M)
        self.assertEqual(servers(), ["192.0.2.54", "2001:db8::53"])

        self.box.renew("192.0.2.53")
        data = self.get()
        self.assertEqual((data["dns_manual"], data["dns_primary"], data["dns_secondary"]),
                         (True, "192.0.2.54", "2001:db8::53"))

        # Back to automatic: the servers of the last lease are in force, and
        # later leases are followed.
        self.ok("set", dns_manual="false")
        data = self.get()
        self.assertEqual((data["dns_manual"], data["dns_primary"], data["dns_secondary"]),
                         (False, "192.0.2.53", ""))
        self.box.renew("192.0.2.60", "192.0.2.61")
        data = self.get()
        self.assertEqual((data["dns_primary"], data["dns_secondary"]), ("192.0.2.60", "192.0.2.61"))
        self.assertEqual(servers(), ["192.0.2.60", "192.0.2.61"])
        self.box.renew("192.0.2.53")

    def test_switches(self):
        with open(ARP_IGNORE) as f:
            machine = f.read().strip()
        for on, kernel, text in ((True, "1", "yes"), (False, "0", "no")):
            with self.subTest(on=on):
                self.ok("set", arp_ignore=json.dumps(on), multi_gateway=json.dumps(on))
                data = self.get()
                self.assertEqual((data["arp_ignore"], data["multi_gateway"]), (on, on))
                self.assertEqual(self.box.read(ARP_IGNORE).strip(), kernel)
                conf = self.box.root_file("etc/quorinfo.conf")
                self.assertIn(f'arp_ignore="{text}"', conf)
                self.assertIn(f'multi_gateway="{text}"', conf)
                self.assertEqual(self.box.root_file("var/lib/quor/netd/multi_gateway").strip(), text)
        # The machine's own switch is another namespace's.
        with open(ARP_IGNORE) as f:
            self.assertEqual(f.read().strip(), machine)

    def test_service_restart_guard_serialises_concurrent_sets(self):
        lock_path = os.path.join(self.box.root, "var/lock/quor/service-restart.lock")
        names = ["e2e-first", "e2e-second"]
        answers = {}

        def send(name):
            answers[name] = self.box.call("set", server_name=name)

        before = self.box.run("hostname").stdout.strip()
        with open(lock_path, "a+") as lock:
            # Another process of the appliance restarts services: both sets
            # must wait for it, and then for each other.
            fcntl.flock(lock, fcntl.LOCK_EX)
            threads = [threading.Thread(target=send, args=(n,)) for n in names]
            # One after the other: two connections accepted in one go may
            # share a server thread, and the second would wait behind the first.
            for count, t in enumerate(threads, 1):
                t.start()
                self.assertEqual(self.wait_for_lock_waiters(lock, count), count,
                                 "each set should wait on the service-restart lock")
            self.assertEqual(answers, {})
            self.assertEqual(self.box.run("hostname").stdout.strip(), before)
            fcntl.flock(lock, fcntl.LOCK_UN)
        for t in threads:
            t.join(REQUEST_TIMEOUT)
        for name in names:
            status, answer = answers[name]
            self.assertTrue(answer.get("success"), answer)

        # Each set applies its whole change while holding the guard: its host
        # name and its service reload come one after the other, never
        # interleaved with the other set's.
        steps = [(c["call"], c["args"][0] if c["call"] == "QUORLnxSetHostname" else None)
                 for c in self.box.journal_calls()
                 if c["call"] in ("QUORLnxSetHostname", "QLIBNetService")]
        steps = steps[-4:]
        self.assertEqual([s[0] for s in steps],
                         ["QUORLnxSetHostname", "QLIBNetService"] * 2, steps)
        self.assertEqual(sorted([steps[0][1], steps[2][1]]), names)
        self.assertEqual(self.box.run("hostname").stdout.strip(), steps[2][1])

    @staticmethod
    def wait_for_lock_waiters(lock, want):
        """The number of requests blocked on the flock that `lock` holds.
        /proc/locks comes a page per read, and a lock taken elsewhere between
        two reads shifts the rest: a holder and its waiters can be listed
        twice, under two numbers, or not at all. Each listing is whole, so
        the waiters are counted in one holder's listing only."""
        st = os.fstat(lock.fileno())
        key = "%02x:%02x:%d" % (os.major(st.st_dev), os.minor(st.st_dev), st.st_ino)
        pattern = re.compile(r"^(\d+):\s+-> FLOCK\s+\S+\s+\S+\s+\d+\s+(\S+)\s")
        count = 0
        for _ in range(400):
            with open("/proc/locks") as f:
                listings = collections.Counter(
                    m.group(1) for line in f
                    if (m := pattern.match(line)) and m.group(2) == key)
            count = max(listings.values(), default=0)
            if count >= want:
                break
            time.sleep(0.05)
        return count


class InternetTest(unittest.TestCase):
    def test_test_internet(self):
        cases = (
            ((), None),
            (("--no-dns",), 4304),
            (("--no-internet",), 4305),
        )
        for sandbox_args, code in cases:
            with self.subTest(sandbox=sandbox_args):
                box = Appliance(*sandbox_args)
                try:
                    status, answer = box.call("test_internet")
                    self.assertEqual(status, 200, answer)
                    if code is None:
                        self.assertEqual(answer, {"success": True, "data": None})
                    else:
                        self.assertFalse(answer["success"], answer)
                        self.assertEqual(answer["error"]["code"], code, answer)
                    pings = [c["args"][1] for c in box.journal_calls()
                             if c["call"] == "QLIBCExec" and c["args"][0] == "ping"]
                    with open(ARGS.hosts_file) as f:
                        hosts = f.read().split()
                    expected = {None: ["192.0.2.53", hosts[0]], 4304: ["192.0.2.53"],
                                4305: ["192.0.2.53", *hosts]}[code]
                    self.assertEqual(pings, expected)
                finally:
                    box.remove()


class BadRequestTest(ApplianceCase):
    hostname = "e2e-bad"

    def assert_still_serving(self):
        data = self.get()
        self.assertEqual(data["server_name"], "e2e-bad")
        self.assertEqual((data["dns_manual"], data["arp_ignore"]), (False, False))

    def test_refused_calls(self):
        entry = "/webapi/entry.cgi"
        # what, parameters, HTTP status, answer code
        cases = (
            ("unknown api", dict(method="get", api="QUOR.Core.Nothing"), 200, 102),
            ("unknown method", dict(method="reboot"), 200, 103),
            ("unknown version", dict(method="get", version=2), 200, 104),
            ("server_name as an object", dict(method="set", server_name='{"a":1}'), 500, 106),
            ("dns_manual as text", dict(method="set", dns_manual="yes"), 500, 106),
            ("arp_ignore as a list", dict(method="set", arp_ignore="[true]"), 500, 106),
            ("invalid host name", dict(method="set", server_name="bad_name!"), 200, 4302),
            ("host name too long", dict(method="set", server_name="a" * 64), 200, 4302),
            ("invalid name server", dict(method="set", dns_manual="true", dns_primary="192.0.2.300"),
             200, 4302),
        )
        for what, params, status_want, code in cases:
            with self.subTest(what):
                status, answer = self.box.call(**params)
                self.assertEqual(status, status_want, answer)
                self.error(answer, code)
                self.assert_still_serving()
        self.assertEqual(self.box.run("hostname").stdout.strip(), "e2e-bad")
        self.assertEqual(self.box.read(ARP_IGNORE).strip(), "0")

        requests = (
            ("no api", ("GET", entry + "?version=1&method=get", None, {}), 400, 101),
            ("version not a number", ("GET", entry + f"?api={API}&version=one&method=get", None, {}), 400, 101),
            ("malformed JSON body", ("POST", entry, '{"api": "' + API + '", "version": 1,',
                                     {"Content-Type": "application/json"}), 400, 101),
            ("JSON body not an object", ("POST", entry, '["get"]',
                                         {"Content-Type": "application/json"}), 400, 101),
            ("oversized body", ("POST", entry, "api=" + API + "&version=1&method=get&pad=" + "x" * 70000,
                                {"Content-Type": "application/x-www-form-urlencoded"}), 413, 107),
            ("unsupported HTTP method", ("PUT", entry, "x", {}), 405, 108),
            ("other path", ("GET", "/etc/passwd", None, {}), 404, 109),
        )
        for what, (method, path, body, headers), status_want, code in requests:
            with self.subTest(what):
                status, answer = self.box.request(method, path, body, headers)
                self.assertEqual(status, status_want, answer)
                self.error(answer, code)
                self.assert_still_serving()

    def test_broken_http(self):
        oversized_url = b"GET /webapi/entry.cgi?pad=" + b"a" * 200000 + b" HTTP/1.1\r\nHost: x\r\n\r\n"
        oversized_header = (b"GET /webapi/entry.cgi HTTP/1.1\r\nHost: x\r\nX-Big: " + b"b" * 100000
                            + b"\r\n\r\n")
        for raw in (b"GARBAGE\r\n\r\n", b"GET /webapi/entry.cgi HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n",
                    b"\x00\xff" * 64 + b"\r\n\r\n", oversized_url, oversized_header):
            with self.subTest(raw=raw[:20]):
                with socket.create_connection(("127.0.0.1", self.box.port), timeout=REQUEST_TIMEOUT) as s:
                    # The server may refuse and close before it has read
                    # everything: sending or half-closing then fails, which
                    # is an answer too.
                    try:
                        s.sendall(raw)
                        s.shutdown(socket.SHUT_WR)
                    except (BrokenPipeError, ConnectionResetError):
                        pass
                    except OSError as e:
                        if e.errno != errno.ENOTCONN:
                            raise
                    # The server may answer at once, or hold bytes it cannot
                    # parse until its idle timeout; either way it must serve
                    # others meanwhile.
                    s.settimeout(2)
                    reply = b""
                    try:
                        while chunk := s.recv(4096):
                            reply += chunk
                    except (socket.timeout, ConnectionResetError):
                        pass
                    # Refused with a client error, or nothing (closed or held).
                    self.assertTrue(reply == b"" or re.match(rb"HTTP/1\.[01] 4\d\d ", reply), reply[:200])
                    api_description.check_raw(DESCRIPTION, "GET", "/webapi/entry.cgi", reply)
                    self.assert_still_serving()


class TokenTest(ApplianceCase):
    """A second host inside the appliance, on its own LAN address: HTTPS with
    the certificate it makes for itself, and the token."""
    hostname = "e2e-token"
    url = "https://192.0.2.10:8443/webapi/entry.cgi?api=" + API + "&version=1&method=get"
    cert = "var/lib/quor-webapi/tls-cert.pem"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.token = subprocess.run([ARGS.host, "token", "new"], capture_output=True, text=True,
                                   check=True).stdout.strip()
        cls.token_file = os.path.join(cls.box.dir, "token")
        with open(os.open(cls.token_file, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
            f.write(cls.token + "\n")
        cls.lan_log = os.path.join(cls.box.dir, "lan-host.log")
        cls.lan_host = subprocess.Popen(
            [ARGS.sandbox, "exec", str(cls.box.pid), "--", "sh", "-c",
             'exec "$0" --modules "$1" --listen 192.0.2.10:8443 --token-file "$2" >"$3" 2>&1',
             ARGS.host, ARGS.modules, cls.token_file, cls.lan_log],
            stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while "listening on 192.0.2.10:8443 (HTTPS)" not in cls.read_lan_log():
            if time.monotonic() > deadline or cls.lan_host.poll() is not None:
                raise AssertionError("the LAN host did not start: " + cls.read_lan_log())
            time.sleep(0.05)

    @classmethod
    def tearDownClass(cls):
        # The host goes down with the appliance; the exec client then ends.
        super().tearDownClass()
        cls.lan_host.wait(timeout=30)

    @classmethod
    def read_lan_log(cls):
        try:
            with open(cls.lan_log) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def curl(self, *headers, extra=()):
        """(HTTP status, answer, headers) of a get to the LAN listener, from
        inside, trusting the made certificate alone."""
        args = ["curl", "-sS", "--max-time", "30", "--cacert", os.path.join(self.box.root, self.cert),
                "-D", "/dev/stderr", "-w", "\n%{http_code}", *extra]
        for h in headers:
            args += ["-H", h]
        done = self.box.run(*args, self.url)
        body, _, status = done.stdout.rpartition("\n")
        # Text mode reads curl's CR LF as LF.
        head = done.stderr.strip().split("\n\n")[-1].splitlines()
        DESCRIPTION.check("GET", self.url, int(status), [tuple(h.split(": ", 1)) for h in head[1:] if ": " in h],
                          body)
        return int(status), json.loads(body), done.stderr

    def test_lan_listener_needs_the_token(self):
        cases = (
            ("no token", (), 401),
            ("wrong token", ("Authorization: Bearer wrong-" + self.token,), 401),
            ("token not as bearer", ("Authorization: Basic " + self.token,), 401),
            ("token cut short", ("Authorization: Bearer " + self.token[:-1],), 401),
        )
        for what, headers, status_want in cases:
            with self.subTest(what):
                status, answer, _ = self.curl(*headers)
                self.assertEqual(status, status_want, answer)
                self.error(answer, 119)
        status, answer, headers = self.curl("Authorization: Bearer " + self.token)
        self.assertEqual(status, 200, answer)
        self.assertEqual(answer["data"]["server_name"], "e2e-token")
        self.assertIn("Strict-Transport-Security: max-age=31536000", headers)
        # The loopback listener outside needs none and still serves.
        self.assertEqual(self.get()["server_name"], "e2e-token")
        log = self.read_lan_log()
        self.assertNotIn(self.token, log)
        self.assertNotIn(self.token, self.box.log())

    def test_made_certificate_names_mode_and_fingerprint(self):
        path = os.path.join(self.box.root, self.cert)
        for name in (path, os.path.join(self.box.root, "var/lib/quor-webapi/tls-key.pem")):
            self.assertEqual(os.stat(name).st_mode & 0o7777, 0o600, name)
        text = subprocess.run(["openssl", "x509", "-noout", "-text", "-in", path], capture_output=True,
                              text=True, check=True).stdout
        for name in ("DNS:e2e-token", "IP Address:192.0.2.10", "IP Address:2001:DB8:0:0:0:0:0:10"):
            self.assertIn(name, text)
        # The command shows what the start logged and what a client sees.
        shown = self.box.run(ARGS.host, "fingerprint").stdout.splitlines()[-1]
        self.assertRegex(shown, r"^([0-9A-F]{2}:){31}[0-9A-F]{2}$")
        self.assertIn("HTTPS certificate SHA-256 fingerprint " + shown, self.read_lan_log())
        seen = subprocess.run(["openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", path],
                              capture_output=True, text=True, check=True).stdout.strip()
        self.assertEqual(seen.split("=", 1)[1], shown)
        # The next start keeps the certificate.
        done = self.box.run(ARGS.host, "--modules", ARGS.modules, "--listen", "192.0.2.10:8444",
                            "--token-file", self.token_file, "call", API, "1", "get")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(self.box.run(ARGS.host, "fingerprint").stdout.splitlines()[-1], shown)

    def test_lan_listener_refused_without_token_file_or_certificate(self):
        cases = (
            ((), "192.0.2.10:8444 is not a loopback address; serving it needs --token-file, --token-dir or --pam-service"),
            (("--token-file", self.token_file, "--state-dir", "/proc/none"),
             "192.0.2.10:8444 is not loopback and is served over HTTPS, but cannot make the state folder "
             "/proc/none"),
        )
        for args, message in cases:
            with self.subTest(message):
                done = self.box.run(ARGS.host, "--modules", ARGS.modules, "--listen", "192.0.2.10:8444", *args,
                                    check=False)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertIn(message, done.stderr)
        self.assertIn("or serve plain HTTP, which shows the token to everyone on the network, with "
                      "--insecure-plain-http", done.stderr)
        # Said in so many words, the LAN listener serves plain HTTP.
        script = (
            '"$0" --modules "$1" --listen 192.0.2.10:8445 --token-file "$2" --state-dir /proc/none '
            '--insecure-plain-http & host=$!; '
            'curl -sS -i --max-time 10 --retry 50 --retry-delay 0 --retry-max-time 10 --retry-connrefused '
            '-H "Authorization: Bearer $3" "http://192.0.2.10:8445/webapi/entry.cgi?api=$4&version=1&method=get"; '
            'kill -TERM $host; wait $host')
        done = self.box.run("sh", "-c", script, ARGS.host, ARGS.modules, self.token_file, self.token, API)
        answer = api_description.check_raw(DESCRIPTION, "GET", f"/webapi/entry.cgi?api={API}&version=1&method=get",
                                           done.stdout.replace("\n", "\r\n").encode())
        self.assertEqual(answer["data"]["server_name"], "e2e-token")


class SignInTest(unittest.TestCase):
    """People signed in with an account and its password, each with the
    role of their group, and named tokens with their scopes, against the
    real module. The accounts are files of the test's own, read by the host
    alone through libpam-wrapper's pam_matrix and libnss-wrapper."""
    ACCOUNTS = {"alice": ("alice-Pa55", "quor-admin"), "bob": ("bob-Pa55", "quor-viewer"),
                "carol": ("carol-Pa55", None)}

    @classmethod
    def setUpClass(cls):
        if not os.path.exists(ARGS.pam_matrix):
            raise unittest.SkipTest("no pam_matrix (libpam-wrapper) for this build: " + ARGS.pam_matrix)
        cls.dir = tempfile.mkdtemp(prefix="quor-e2e-accounts.")
        cls.addClassCleanup(shutil.rmtree, cls.dir, True)

        def write(name, lines):
            path = os.path.join(cls.dir, name)
            with open(path, "w") as f:
                f.write("".join(line + "\n" for line in lines))
            return path

        passdb = write("passdb", ["%s:%s:quor-webapi" % (a, p) for a, (p, _) in cls.ACCOUNTS.items()])
        os.mkdir(os.path.join(cls.dir, "pam.d"))
        matrix = "%s passdb=%s" % (ARGS.pam_matrix, passdb)
        write("pam.d/quor-webapi", ["auth required " + matrix, "account required " + matrix])
        users = list(cls.ACCOUNTS)
        passwd = write("passwd", ["%s:x:%d:%d::/nonexistent:/bin/false" % (a, 5001 + i, 5001 + i)
                                  for i, a in enumerate(users)])
        group = write("group", ["%s:x:%d:" % (a, 5001 + i) for i, a in enumerate(users)] +
                      ["%s:x:%d:%s" % (g, 5101 + n, ",".join(a for a in users if cls.ACCOUNTS[a][1] == g))
                       for n, g in enumerate(("quor-admin", "quor-viewer"))])
        cls.tokens = os.path.join(cls.dir, "tokens")
        # A host built with AddressSanitizer takes a preload after its runtime,
        # and no library loaded with RTLD_DEEPBIND: the wrappers' switch for
        # that is, in pam_wrapper 1.1.4, named after uid_wrapper's.
        asan = ":".join(filter(None, (os.environ.get("ASAN_OPTIONS"), "verify_asan_link_order=0")))
        cls.box = Appliance(hostname="e2e-signin",
                            host_args=("--pam-service", "quor-webapi", "--token-dir", cls.tokens),
                            host_env=("LD_PRELOAD=libpam_wrapper.so:libnss_wrapper.so", "PAM_WRAPPER=1",
                                      "PAM_WRAPPER_DISABLE_DEEPBIND=1", "UID_WRAPPER_DISABLE_DEEPBIND=1",
                                      "NSS_WRAPPER_DISABLE_DEEPBIND=1",
                                      "PAM_WRAPPER_SERVICE_DIR=" + os.path.join(cls.dir, "pam.d"),
                                      "NSS_WRAPPER_PASSWD=" + passwd, "NSS_WRAPPER_GROUP=" + group,
                                      "ASAN_OPTIONS=" + asan))
        cls.addClassCleanup(cls.box.remove)
        cls.origin = "http://127.0.0.1:%d" % cls.box.port

    def exchange(self, method, path, body=None, headers=None):
        """(HTTP status, answer, headers), the answer held against the description."""
        conn = http.client.HTTPConnection("127.0.0.1", self.box.port, timeout=REQUEST_TIMEOUT)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            resp = conn.getresponse()
            text = resp.read().decode()
        finally:
            conn.close()
        answer = DESCRIPTION.check(method, path, resp.status, resp.getheaders(), text, body, headers)
        return resp.status, answer, resp.headers

    def sign_in(self, account, password=None):
        """The cookie header of a new session of `account`, and the answer."""
        body = json.dumps({"account": account, "password": password or self.ACCOUNTS[account][0]})
        status, answer, headers = self.exchange("POST", "/webapi/session", body,
                                                {"Content-Type": "application/json", "Origin": self.origin})
        cookie = re.match(r"(__Host-quor-session=[\w-]+); ", headers.get("Set-Cookie", ""))
        return (cookie and {"Cookie": cookie.group(1), "Origin": self.origin}), status, answer

    def call(self, credential, method, **params):
        query = urllib.parse.urlencode({"api": API, "version": "1", "method": method, **params})
        status, answer, _ = self.exchange("POST", "/webapi/entry.cgi", query,
                                          {"Content-Type": "application/x-www-form-urlencoded", **credential})
        return status, answer

    def audit(self):
        return [line.split("audit: ", 1)[1] for line in self.box.log().splitlines() if "audit: " in line]

    def test_an_administrator_changes_a_viewer_reads_and_tests_and_sign_out_ends_the_session(self):
        admin, status, answer = self.sign_in("alice")
        self.assertEqual((status, answer["data"]["role"], answer["data"]["account"]), (200, "administrator", "alice"))
        viewer, _, answer = self.sign_in("bob")
        self.assertEqual(answer["data"]["role"], "viewer")
        # Who cannot sign in gets one answer: a wrong password, an account of
        # no group, one that does not exist.
        for account, password in (("alice", "wrong"), ("carol", None), ("nobody", "x")):
            with self.subTest(account=account):
                cookie, status, answer = self.sign_in(account, password)
                self.assertEqual((cookie, status, answer["error"]["code"]), (None, 401, 119))

        self.assertEqual(self.call(admin, "set", server_name="e2e-renamed")[0], 200)
        self.assertEqual(self.box.run("hostname").stdout.strip(), "e2e-renamed")
        self.assertEqual(self.call(viewer, "get")[1]["data"]["server_name"], "e2e-renamed")
        self.assertEqual(self.call(viewer, "test_internet")[1], {"success": True, "data": None})
        status, answer = self.call(viewer, "set", server_name="e2e-viewer")
        self.assertEqual((status, answer["error"]["code"]), (403, 123))
        self.assertEqual(self.box.run("hostname").stdout.strip(), "e2e-renamed")
        # A cookie that does not show the page sent it is refused, whatever its session.
        status, answer = self.call({"Cookie": admin["Cookie"]}, "get")
        self.assertEqual((status, answer["error"]["code"]), (403, 130))

        status, answer, headers = self.exchange("DELETE", "/webapi/session", headers=admin)
        self.assertEqual((status, answer["data"]["signed_in"]), (200, False))
        self.assertIn("Max-Age=0", headers["Set-Cookie"])
        status, answer = self.call(admin, "get")
        self.assertEqual((status, answer["error"]["code"]), (401, 119))
        audit = self.audit()
        for line in ("sign-in of account alice (administrator) from 127.0.0.1",
                     "sign-in of account bob (viewer) from 127.0.0.1",
                     'set by account alice from 127.0.0.1 (QUOR.Core.Network, code 0): server_name "e2e-signin" -> '
                     '"e2e-renamed"',
                     "refused account bob (viewer) from 127.0.0.1: QUOR.Core.Network set needs an administrator",
                     "sign-in refused for account carol from 127.0.0.1: in neither quor-admin nor quor-viewer",
                     "sign-out of account alice from 127.0.0.1"):
            self.assertTrue([a for a in audit if a.startswith(line)], (line, audit))
        log = self.box.log()
        for password, _ in self.ACCOUNTS.values():
            self.assertNotIn(password, log)

    def test_named_tokens_have_their_scope_and_a_removed_one_stops_at_once(self):
        tokens = {}
        for name, scope in (("monitor", "--read-only"), ("fleet", "--read-write")):
            done = subprocess.run([ARGS.host, "--token-dir", self.tokens, "token", "new", name, scope],
                                  capture_output=True, text=True, check=True)
            tokens[name] = {"Authorization": "Bearer " + done.stdout.strip()}
        listed = subprocess.run([ARGS.host, "--token-dir", self.tokens, "token", "list"], capture_output=True,
                                text=True, check=True).stdout
        self.assertEqual([line.split("\t")[:2] for line in listed.splitlines()],
                         [["fleet", "read-write"], ["monitor", "read-only"]])
        # The host takes each at once, logged.
        for name in tokens:
            self.await_audit("token %s added" % name)
        self.assertEqual(self.call(tokens["monitor"], "get")[0], 200)
        status, answer = self.call(tokens["monitor"], "set", dns_manual="true")
        self.assertEqual((status, answer["error"]["code"]), (403, 123))
        self.assertEqual(self.call(tokens["fleet"], "set", arp_ignore="true")[1]["success"], True)
        self.assertEqual(self.box.read(ARP_IGNORE).strip(), "1")
        os.unlink(os.path.join(self.tokens, "fleet"))
        self.await_audit("token fleet revoked")
        status, answer = self.call(tokens["fleet"], "get")
        self.assertEqual((status, answer["error"]["code"]), (401, 119))
        self.assertTrue([a for a in self.audit() if a.startswith(
            "set by token fleet from 127.0.0.1 (QUOR.Core.Network, code 0): arp_ignore false -> true")], self.audit())
        for credential in tokens.values():
            self.assertNotIn(credential["Authorization"][7:], self.box.log())

    def await_audit(self, part):
        deadline = time.monotonic() + REQUEST_TIMEOUT
        while not [a for a in self.audit() if part in a]:
            self.assertLess(time.monotonic(), deadline, (part, self.audit()))
            time.sleep(0.02)


class LauncherTest(unittest.TestCase):
    """The sandbox itself: a fresh root, and nothing left behind."""

    def test_fresh_root_and_cleanup(self):
        info = tempfile.mktemp(prefix="quor-e2e-info.")
        proc = subprocess.Popen(
            [ARGS.sandbox, "--listen", "127.0.0.1:0", "--info", info, "--hosts-file", ARGS.hosts_file,
             "--", ARGS.host, "--modules", ARGS.modules],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)
        try:
            self.assertTrue(sandboxed.await_info(ARGS.sandbox, info, proc), "the appliance did not come up")
            fields = sandboxed.read_info(info)
            root, pid, port = fields["root"], int(fields["pid"]), int(fields["port"])
            # The same values for a shell, through the launcher.
            for key, value in (("pid", pid), ("port", port), ("address", "127.0.0.1"), ("root", root)):
                shown = subprocess.run([ARGS.sandbox, "info", info, key], capture_output=True, text=True)
                self.assertEqual((0, f"{value}\n"), (shown.returncode, shown.stdout), key)
            self.assertTrue(os.path.isfile(os.path.join(root, "etc/quorinfo.conf")))
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=REQUEST_TIMEOUT)
            target = f"/webapi/entry.cgi?api={API}&version=1&method=get"
            conn.request("GET", target)
            response = conn.getresponse()
            answer = DESCRIPTION.check("GET", target, response.status, response.getheaders(),
                                       response.read().decode())
            conn.close()
            self.assertEqual(answer["data"]["server_name"], "appliance")
            inside = safe_readlink(f"/proc/{pid}/ns/pid")
            members = [p for p in os.listdir("/proc")
                       if p.isdigit() and safe_readlink(f"/proc/{p}/ns/pid") == inside]
            self.assertGreaterEqual(len(members), 3)  # process 1, the LAN, the host
            proc.send_signal(signal.SIGTERM)
            proc.wait(timeout=30)
            self.assertFalse(os.path.exists(root))
            left = [p for p in members if os.path.exists(f"/proc/{p}")]
            self.assertEqual(left, [])
            self.assertNotEqual(socket.gethostname(), "appliance")
        finally:
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
            if os.path.exists(info):
                os.unlink(info)


class LauncherArgumentsTest(unittest.TestCase):
    """The launcher refuses a bad value before anything starts, and never
    hands a value to a program as an option."""

    def test_bad_values_are_refused(self):
        hosts = tempfile.NamedTemporaryFile("w", prefix="quor-e2e-hosts.", delete=False)
        hosts.write("www.example.org\n-oops\n")
        hosts.close()
        self.addCleanup(os.unlink, hosts.name)
        cases = (
            (["--hostname", "-bad"], "'-bad' is no host name"),
            (["--hostname", "bad_name"], "'bad_name' is no host name"),
            (["--hostname", "a" * 64], "is no host name"),
            (["--hostname"], "--hostname needs a value"),
            (["--listen", "--no-dns"], "--listen needs a value"),
            (["--listen", "localhost:80"], "'localhost:80' is no ADDR:PORT"),
            (["--root", "--keep"], "--root needs a value"),
            (["--info", ""], "--info needs a value"),
            (["--hosts-file", hosts.name], "'-oops' is no host name"),
            (["--bogus"], "unknown option --bogus"),
            (["--bridge", "br/0"], "'br/0' is no interface name"),
            (["--address", "192.0.2.11"], "'192.0.2.11' is no IPv4 ADDR/LEN"),
            (["--address6", "2001:db8::11"], "'2001:db8::11' is no IPv6 ADDR/LEN"),
            (["--bridge", "br0", "--no-dns"], "--no-dns and --no-internet do not go with --bridge"),
        )
        for args, message in cases:
            with self.subTest(args=args):
                done = subprocess.run([ARGS.sandbox, "--no-listen", *args, "--", "true"],
                                      capture_output=True, text=True, timeout=60)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertIn(message, done.stderr)
                self.assertNotIn("up, pid", done.stderr)


def safe_readlink(path):
    try:
        return os.readlink(path)
    except OSError:
        return None


def main():
    global ARGS
    ARGS, rest = sandboxed.arguments("platform", "pam-matrix", parse_known=True)
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
