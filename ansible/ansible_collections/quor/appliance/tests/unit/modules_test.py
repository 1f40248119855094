"""The modules against a scripted stand-in of an appliance's web API on
loopback (HTTPS with a certificate made for the test, or plain HTTP): what
they send, when they send nothing, and how they read each answer. The real
appliance is driven by the fleet test; this one can answer what a real one
rarely does (busy, a failed step, a value it does not keep).

usage: modules_test.py [unittest arguments]
Each module runs as Ansible runs it on the controller: its own Python
process, with its arguments in a JSON file."""
import copy
import hashlib
import http.server
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
COLLECTION = os.path.dirname(os.path.dirname(HERE))
MODULES = os.path.join(COLLECTION, "plugins", "modules")
# The folder that holds ansible_collections/, for the modules' imports.
COLLECTIONS_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(COLLECTION)))
TOKEN = "k3Vh9T2qW7xZp4LmN8rB6cYd5FgJ1sAe0uIo"

SETTINGS = {
    "server_name": "box-a1", "dns_primary": "192.0.2.53", "dns_secondary": "", "dns_manual": False,
    "arp_ignore": False, "multi_gateway": False,
}
GET_REST = {
    "enable_windomain": False, "gateway": "192.0.2.1", "v6gateway": "2001:db8::1",
    "gateway_info": {"ifname": "eth0", "ip": "192.0.2.11", "mask": "255.255.255.0", "type": "ethernet",
                     "status": "connected", "use_dhcp": True},
}


def ansible_python():
    """The Python that Ansible runs modules with: its own, from the shebang
    of ansible-playbook."""
    path = shutil.which("ansible-playbook")
    if not path:
        raise unittest.SkipTest("no ansible-playbook (tools/install-deps.sh installs ansible-core)")
    with open(path) as f:
        line = f.readline()
    return line[2:].strip().split()[0] if line.startswith("#!") else sys.executable


class Fake:
    """The appliance's state and what it was sent. `script[method]` is a
    list of answers given before the real behaviour: each a callable(fake,
    params) -> (status, headers, envelope or raw text)."""

    def __init__(self):
        self.state = dict(SETTINGS, **copy.deepcopy(GET_REST))
        self.script = {}
        self.requests = []    # (method, params, Authorization header) of each whole request
        self.raw = []         # the first line of everything that came in, request or not
        self.lock = threading.Lock()

    def answer(self, method, params):
        queue = self.script.get(method)
        if queue:
            return queue.pop(0)(self, params)
        if method == "get":
            return 200, {}, {"success": True, "data": copy.deepcopy(self.state)}
        if method == "set":
            self.state.update(params)
            return 200, {}, {"success": True, "data": {"hostname_changed_and_join_domain": False}}
        if method == "test_internet":
            return 200, {}, {"success": True, "data": None}
        return 200, {}, {"success": False, "error": {"code": 103, "errors": [{"code": 103}]}}

    def calls(self, method=None):
        return [r for r in self.requests if method is None or r[0] == method]


def make_handler(fake):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def handle_one_request(self):
            try:
                first = self.rfile.peek(1) if hasattr(self.rfile, "peek") else b""
            except (OSError, ValueError):
                first = b""
            with fake.lock:
                fake.raw.append(first)
            super().handle_one_request()

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
            request = json.loads(body)
            method, params = request["method"], request.get("params", {})
            with fake.lock:
                fake.requests.append((method, params, self.headers.get("Authorization")))
                status, headers, envelope = fake.answer(method, params)
            if envelope is None:  # no answer at all
                self.close_connection = True
                self.connection.close()
                return
            text = (envelope if isinstance(envelope, str) else json.dumps(envelope)).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(text)))
            for name, value in headers.items():
                self.send_header(name, value)
            self.end_headers()
            self.wfile.write(text)

        def log_message(self, *args):
            pass

    return Handler


class Server:
    """A fake appliance on 127.0.0.1, over TLS when given a context."""

    def __init__(self, context=None):
        self.fake = Fake()
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), make_handler(self.fake))
        if context:
            self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join()


def make_certificate(folder, name):
    """A self-signed certificate for 127.0.0.1: (cert, key, SHA-256 fingerprint as AB:CD:...)."""
    cert, key = os.path.join(folder, name + ".pem"), os.path.join(folder, name + "-key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=" + name,
                    "-addext", "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)
    with open(cert) as f:
        der = ssl.PEM_cert_to_DER_cert(f.read())
    digest = hashlib.sha256(der).hexdigest().upper()
    return cert, key, ":".join(digest[i:i + 2] for i in range(0, 64, 2))


class ModuleCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.python = ansible_python()
        cls.dir = tempfile.mkdtemp(prefix="quor-modules-test.")
        cls.cert, key, cls.fingerprint = make_certificate(cls.dir, "appliance")
        cls.other_cert, _, cls.other_fingerprint = make_certificate(cls.dir, "other")
        cls.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        cls.context.load_cert_chain(cls.cert, key)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def setUp(self):
        self.server = Server(self.context)
        self.addCleanup(self.server.close)
        self.fake = self.server.fake

    def run_module(self, name, check_mode=False, diff=False, **args):
        """The module's result, with its exit status as `rc`."""
        args.setdefault("host", "127.0.0.1")
        args.setdefault("port", self.server.port)
        args.setdefault("token", TOKEN)
        if "ca_file" not in args and "insecure_plain_http" not in args:
            args.setdefault("fingerprint", self.fingerprint)
        args.update(_ansible_check_mode=check_mode, _ansible_diff=diff)
        fd, path = tempfile.mkstemp(dir=self.dir, suffix=".json")
        with os.fdopen(fd, "w") as f:
            json.dump({"ANSIBLE_MODULE_ARGS": args}, f)
        env = dict(os.environ, PYTHONPATH=COLLECTIONS_ROOT, PYTHONDONTWRITEBYTECODE="1")
        done = subprocess.run([self.python, os.path.join(MODULES, name + ".py"), path], capture_output=True,
                              text=True, env=env, timeout=120)
        os.unlink(path)
        self.assertNotIn(TOKEN, done.stdout + done.stderr)
        try:
            result = json.loads(done.stdout)
        except ValueError:
            self.fail("no JSON from %s: %s %s" % (name, done.stdout, done.stderr))
        result["rc"] = done.returncode
        return result

    def assertFailed(self, result, *words):
        self.assertTrue(result.get("failed"), result)
        for word in words:
            self.assertIn(word, result["msg"])


def answer(status, envelope, **headers):
    return lambda fake, params: (status, headers, envelope)


def error(code, data=None):
    entry = {"code": code}
    envelope = {"success": False, "error": {"code": code, "errors": [entry]}}
    if data is not None:
        envelope["data"] = data
    return envelope


class InfoTest(ModuleCase):
    def test_facts_in_normal_and_check_mode(self):
        for check_mode in (False, True):
            with self.subTest(check_mode=check_mode):
                result = self.run_module("network_info", check_mode=check_mode)
                self.assertEqual(result["rc"], 0, result)
                self.assertFalse(result["changed"])
                self.assertEqual(result["network"], self.fake.state)
                self.assertEqual(result["ansible_facts"], {"quor_network": self.fake.state})
        self.assertEqual([r[2] for r in self.fake.calls()], ["Bearer " + TOKEN] * 2)

    def test_an_answer_with_an_error_fails(self):
        # A get whose domain query failed: the settings, and an error.
        self.fake.script["get"] = [answer(200, error(4300, data=self.fake.state))]
        result = self.run_module("network_info")
        self.assertFailed(result, "code 4300")
        self.assertEqual(result["answer"]["error"]["code"], 4300)


class ConnectionTest(ModuleCase):
    def test_certificate_checks(self):
        lower = self.fingerprint.replace(":", "").lower()
        cases = (
            ("pinned, as printed", dict(fingerprint=self.fingerprint), None),
            ("pinned, without colons, lower case", dict(fingerprint=lower), None),
            ("the certificate as the CA file", dict(ca_file=self.cert), None),
            ("another fingerprint", dict(fingerprint=self.other_fingerprint), "not the pinned"),
            ("another certificate as the CA file", dict(ca_file=self.other_cert), "CERTIFICATE_VERIFY_FAILED"),
            ("neither: the system's authorities", dict(fingerprint=None), "CERTIFICATE_VERIFY_FAILED"),
            ("no fingerprint at all", dict(fingerprint="5C:58:02"), "is no SHA-256 fingerprint"),
        )
        for what, args, refusal in cases:
            with self.subTest(what):
                before, raw_before = len(self.fake.requests), len(self.fake.raw)
                result = self.run_module("network_info", **args)
                if refusal is None:
                    self.assertEqual(result["rc"], 0, result)
                    self.assertEqual(len(self.fake.requests), before + 1)
                    self.assertIn(TOKEN.encode(), b"".join(self.fake.raw[raw_before:]))
                else:
                    self.assertFailed(result, refusal)
                    # Refused before a byte of the request, the token least of all.
                    self.assertEqual(len(self.fake.requests), before)
                    self.assertEqual(b"".join(self.fake.raw[raw_before:]), b"")

    def test_plain_http_only_when_allowed(self):
        plain = Server()
        self.addCleanup(plain.close)
        result = self.run_module("network_info", port=plain.port)
        self.assertFailed(result, "TLS with https://127.0.0.1")
        self.assertEqual(plain.fake.requests, [])
        self.assertNotIn(TOKEN.encode(), b"".join(plain.fake.raw))
        result = self.run_module("network_info", port=plain.port, insecure_plain_http=True)
        self.assertEqual(result["rc"], 0, result)
        self.assertEqual(plain.fake.calls(), [("get", {}, "Bearer " + TOKEN)])
        # Not with a pin or a CA file beside it: those are for HTTPS.
        result = self.run_module("network_info", port=plain.port, insecure_plain_http=True,
                                 fingerprint=self.fingerprint)
        self.assertFailed(result, "mutually exclusive")

    def test_busy_is_tried_again_within_the_bound(self):
        busy = answer(503, error(120), **{"Retry-After": "0"})
        self.fake.script["get"] = [busy, busy]
        result = self.run_module("network_info")
        self.assertEqual(result["rc"], 0, result)
        self.assertEqual(len(self.fake.calls("get")), 3)

        self.fake.script["get"] = [busy] * 5
        result = self.run_module("network_info", busy_retries=2)
        self.assertFailed(result, "stayed busy (HTTP 503, code 120) after 2 tries again")
        self.assertEqual(len(self.fake.calls("get")), 3 + 3)

    def test_refusals_say_what_was_refused(self):
        cases = (
            (answer(401, error(119)), "refused the token"),
            (answer(429, error(121), **{"Retry-After": "37"}), "for 37 s after too many wrong ones"),
            (answer(421, error(131)), "HTTP 421, code 131"),
            (answer(403, error(123)), "the token is read-only"),
            (answer(200, "<html>not the API</html>"), "without an envelope"),
        )
        for refusal, words in cases:
            with self.subTest(words):
                self.fake.script["get"] = [refusal]
                self.assertFailed(self.run_module("network_info"), words)


class NetworkTest(ModuleCase):
    def test_sends_only_what_differs_and_reports_it(self):
        wanted = dict(server_name="box-b7", dns_manual=True, dns_primary="192.0.2.53", dns_secondary="2001:db8::53",
                      arp_ignore=False)
        result = self.run_module("network", diff=True, **wanted)
        self.assertEqual(result["rc"], 0, result)
        self.assertTrue(result["changed"])
        sent = {"server_name": "box-b7", "dns_manual": True, "dns_secondary": "2001:db8::53"}
        self.assertEqual(result["sent"], sent)
        # One set, the switches as JSON booleans.
        self.assertEqual([r[1] for r in self.fake.calls("set")], [sent])
        self.assertEqual(result["before"], SETTINGS)
        self.assertEqual(result["after"], dict(SETTINGS, **sent))
        self.assertEqual(result["diff"], {"before": result["before"], "after": result["after"]})
        self.assertIs(result["left_domain"], False)

        # Again: everything in force, nothing sent. The same address written
        # otherwise is the same server.
        again = dict(wanted, dns_secondary="2001:DB8:0::53")
        result = self.run_module("network", **again)
        self.assertEqual((result["rc"], result["changed"], result["sent"]), (0, False, {}), result)
        self.assertEqual(len(self.fake.calls("set")), 1)

        # Letter case counts in a host name.
        result = self.run_module("network", server_name="BOX-b7")
        self.assertEqual((result["changed"], result["sent"]), (True, {"server_name": "BOX-b7"}), result)

    def test_check_mode_predicts_and_sends_nothing(self):
        result = self.run_module("network", check_mode=True, diff=True, dns_manual=True, dns_primary="192.0.2.60",
                                 multi_gateway=True)
        self.assertEqual(result["rc"], 0, result)
        sent = {"dns_manual": True, "dns_primary": "192.0.2.60", "multi_gateway": True}
        self.assertEqual((result["changed"], result["sent"]), (True, sent))
        self.assertEqual(result["diff"]["after"], dict(SETTINGS, **sent))
        self.assertEqual(self.fake.calls("set"), [])
        self.assertEqual(self.fake.state["dns_primary"], "192.0.2.53")
        # What check mode predicted is what the real run then does.
        real = self.run_module("network", diff=True, dns_manual=True, dns_primary="192.0.2.60", multi_gateway=True)
        self.assertEqual((real["changed"], real["sent"], real["after"]), (True, sent, result["after"]), real)

    def test_refused_before_sending(self):
        self.fake.state["enable_windomain"] = True
        cases = (
            ("name servers in DHCP mode", dict(dns_primary="192.0.2.60"), "set by hand only"),
            ("name servers while switching to DHCP", dict(dns_manual=False, dns_secondary="192.0.2.61"),
             "set by hand only"),
            ("name servers of a domain member", dict(dns_manual=True, dns_primary="192.0.2.60"),
             "member of a Windows domain"),
        )
        for what, args, words in cases:
            with self.subTest(what):
                result = self.run_module("network", **args)
                self.assertFailed(result, words)
                self.assertFalse(result["changed"])
        self.assertEqual(self.fake.calls("set"), [])

    def test_failures_of_set(self):
        def fails_half_way(fake, params):
            fake.state["server_name"] = params["server_name"]
            return 200, {}, error(4300, data={"hostname_changed_and_join_domain": False})

        def drops_the_connection(fake, params):
            fake.state.update(params)
            return 200, {}, None

        def keeps_nothing(fake, params):
            return 200, {}, {"success": True, "data": {"hostname_changed_and_join_domain": False}}

        wanted = dict(server_name="box-c1", dns_manual=True, dns_primary="192.0.2.300")
        # what, set's behaviour, words of the failure, changed
        cases = (
            ("an invalid value", answer(200, error(4302)), ["code 4302", '"server_name": "box-c1"',
                                                             '"dns_primary": "192.0.2.300"'], False),
            ("a step failed after the host name", fails_half_way, ["code 4300", '"code": 4300'], True),
            ("no answer", drops_the_connection, ["no answer from", "may or may not have been made"], True),
            ("success, but not in force", keeps_nothing, ["not in force", "server_name (wanted \"box-c1\""], False),
        )
        for what, behaviour, words, changed in cases:
            with self.subTest(what):
                self.fake.state.update(SETTINGS)
                self.fake.script["set"] = [behaviour]
                result = self.run_module("network", **wanted)
                self.assertFailed(result, *words)
                self.assertEqual(result["changed"], changed, result)
                self.assertEqual(result["before"], SETTINGS)
                self.assertEqual(result["after"]["server_name"], "box-c1" if changed else "box-a1")


class InternetTest(ModuleCase):
    def test_outcomes_are_data_unless_asked_to_fail(self):
        cases = (
            (answer(200, {"success": True, "data": None}), True, "reachable", None),
            (answer(200, error(4304)), False, "name_server_unreachable", 4304),
            (answer(200, error(4305)), False, "no_internet", 4305),
        )
        for behaviour, reachable, outcome, code in cases:
            for fail_on_unreachable in (False, True):
                with self.subTest(outcome=outcome, fail_on_unreachable=fail_on_unreachable):
                    self.fake.script["test_internet"] = [behaviour]
                    result = self.run_module("internet_test", fail_on_unreachable=fail_on_unreachable)
                    self.assertEqual((result["reachable"], result["outcome"], result["code"]),
                                     (reachable, outcome, code), result)
                    self.assertFalse(result["changed"])
                    self.assertEqual(bool(result.get("failed")), fail_on_unreachable and not reachable, result)

    def test_a_test_that_could_not_run_fails(self):
        self.fake.script["test_internet"] = [answer(200, error(4300))]
        result = self.run_module("internet_test")
        self.assertFailed(result, "code 4300")
        self.assertNotIn("reachable", result)


if __name__ == "__main__":
    unittest.main(verbosity=2)
