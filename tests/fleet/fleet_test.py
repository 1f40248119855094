#!/usr/bin/env python3
"""The fleet test: the collection quor.appliance drives a fleet of sandboxed
appliances from Ansible, as a site would. Each appliance is at its own
address on one LAN, a bridge in this test's own network namespace (which
also plays the gateway, the name servers and the internet), and serves
HTTPS with the certificate its host made and a token of its own; the
controller (ansible-playbook, from Debian's ansible-core) runs in the same
namespace. The collection's example playbooks run against the fleet with an
inventory written like the example one, tokens in a vault.

usage: fleet_test.py --sandbox S --make-root M --host H --modules DIR
                     --hosts-file F --collections DIR [--appliances N] [unittest arguments]
Exits 77 (skipped) where this machine cannot make the namespaces. Prints the
time of each run of ansible-playbook, on the whole fleet and per appliance."""
import concurrent.futures
import hashlib
import json
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import sandboxed  # noqa: E402

ARGS = None
FLEET = None
BRIDGE = "br0"
GATEWAY, GATEWAY6 = "192.0.2.1", "2001:db8::1"
NAME_SERVERS = ("192.0.2.53", "192.0.2.54")
IMPOSTOR = "192.0.2.250"
SITES = {"site_a": ["192.0.2.53", "192.0.2.54"], "site_b": ["192.0.2.54"]}
TIMES = []  # (what, seconds, appliances)


def in_own_namespace():
    """Runs this script again in a network namespace of its own (and a user
    namespace, when not root), where the bridge is ours to make; returns in
    the new process only."""
    if os.environ.get("QUOR_FLEET_NETNS") == "1":
        return
    isolate = ["unshare", "--net"] if os.geteuid() == 0 else ["unshare", "--user", "--map-root-user", "--net"]
    if subprocess.run(isolate + ["true"], capture_output=True).returncode != 0:
        print("skipped: cannot make a network namespace here", file=sys.stderr)
        sys.exit(sandboxed.SKIP)
    os.environ["QUOR_FLEET_NETNS"] = "1"
    os.execvp(isolate[0], isolate + ["--", sys.executable, os.path.abspath(__file__), *sys.argv[1:]])


def ip(*args):
    subprocess.run(["ip", *args], check=True, capture_output=True)


def make_lan():
    """The bridge and, on it, what the LAN and the internet give."""
    ip("link", "set", "lo", "up")
    ip("link", "add", BRIDGE, "type", "bridge")
    ip("link", "set", BRIDGE, "up")
    ip("addr", "add", GATEWAY + "/24", "dev", BRIDGE)
    ip("-6", "addr", "add", GATEWAY6 + "/64", "dev", BRIDGE, "nodad")
    for address in (*NAME_SERVERS, IMPOSTOR):
        ip("addr", "add", address + "/32", "dev", BRIDGE)
    with open(ARGS.hosts_file) as f:
        public = [line.split()[0] for line in f if line.strip() and not line.startswith("#")]
    for i in range(len(public)):
        ip("addr", "add", "198.51.100.%d/32" % (i + 1), "dev", "lo")


class Member(sandboxed.Appliance):
    """One appliance of the fleet: its host on its LAN address, HTTPS with
    the certificate it makes at its first start, a token of its own."""

    def __init__(self, index, folder):
        """Appliance number `index`, its token file in `folder`."""
        self.name = "fleet-%02d" % index
        self.address = "192.0.2.%d" % (10 + index)
        self.token = subprocess.run([ARGS.host, "token", "new"], capture_output=True, text=True,
                                    check=True).stdout.strip()
        token_file = os.path.join(folder, self.name + ".token")
        with open(os.open(token_file, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
            f.write(self.token + "\n")
        super().__init__(ARGS, "--bridge", BRIDGE, "--address", self.address + "/24",
                         "--address6", "2001:db8::%d/64" % (10 + index), "--hostname", self.name,
                         host_args=("--listen", self.address + ":443", "--token-file", token_file,
                                    "--event-loops", "1", "--threads", "4"),
                         prefix="quor-fleet.", listen=None)
        self.fingerprint = self.await_listening()

    def await_listening(self):
        """The certificate's fingerprint, as the host logs it once it listens."""
        deadline = time.monotonic() + sandboxed.START_TIMEOUT
        while True:
            log = self.log()
            found = re.search(r"HTTPS certificate SHA-256 fingerprint ((?:[0-9A-F]{2}:){31}[0-9A-F]{2})", log)
            if found and "listening on %s:443 (HTTPS)" % self.address in log:
                return found.group(1)
            if time.monotonic() > deadline or self.proc.poll() is not None:
                self.remove()
                raise RuntimeError("%s did not start:\n%s" % (self.name, log))
            time.sleep(0.05)

    def access_lines(self):
        return [line for line in self.log().splitlines() if re.search(r" (GET|POST) api=", line)]

    def setting_files(self):
        """What a set of the name servers or a switch would change."""
        return {name: self.root_file(name) for name in ("etc/resolv.conf", "etc/quorinfo.conf", "etc/hostname")}


class Fleet:
    def __init__(self, count):
        self.dir = tempfile.mkdtemp(prefix="quor-fleet.")
        self.members = []
        with concurrent.futures.ThreadPoolExecutor(max_workers=count) as pool:
            futures = [pool.submit(Member, i, self.dir) for i in range(1, count + 1)]
            errors = []
            for future in futures:
                try:
                    self.members.append(future.result())
                except Exception as e:  # every started one is stopped below
                    errors.append(e)
        try:
            if errors:
                raise errors[0]
            self.sites = {"site_a": self.members[:count // 2], "site_b": self.members[count // 2:]}
            self.vault_password = os.path.join(self.dir, "vault-password")
            with open(os.open(self.vault_password, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
                f.write(hashlib.sha256(os.urandom(32)).hexdigest() + "\n")
            self.write_inventory()
        except BaseException:
            self.remove()
            raise

    def remove(self):
        for member in self.members:
            member.remove()
        shutil.rmtree(self.dir, ignore_errors=True)

    def write_inventory(self):
        """As the example inventory: its group_vars for the connection, site
        groups with their name servers, host_vars with address, fingerprint
        and new name, the tokens in an encrypted vault."""
        inventory = os.path.join(self.dir, "inventory")
        example = os.path.join(ARGS.collections, "ansible_collections", "quor", "appliance", "examples", "inventory")
        os.makedirs(os.path.join(inventory, "group_vars", "appliances"))
        os.makedirs(os.path.join(inventory, "host_vars"))
        shutil.copy(os.path.join(example, "group_vars", "appliances", "main.yml"),
                    os.path.join(inventory, "group_vars", "appliances", "main.yml"))
        hosts = {"appliances": {"children": {site: {"hosts": {m.name: None for m in members}}
                                             for site, members in self.sites.items()}}}
        write_json(os.path.join(inventory, "hosts.yml"), hosts)
        for site, servers in SITES.items():
            write_json(os.path.join(inventory, "group_vars", site + ".yml"), {"site_name_servers": servers})
        for member in self.members:
            self.write_host_vars(member, "site-" + member.name)
        vault = os.path.join(inventory, "group_vars", "appliances", "vault.yml")
        write_json(vault, {"vault_appliance_tokens": {m.name: m.token for m in self.members}})
        run("ansible-vault", "encrypt", "--vault-password-file", self.vault_password, vault)
        self.inventory = inventory

    def write_host_vars(self, member, new_name):
        write_json(os.path.join(self.dir, "inventory", "host_vars", member.name + ".yml"),
                   dict(appliance_address=member.address, appliance_fingerprint=member.fingerprint,
                        appliance_name=new_name))

    def playbook(self, playbook, *options, what=None, count=None):
        """Runs a playbook (an example's name, or a path) on the fleet; its
        results by task and host, its stats, its exit status."""
        path = playbook if os.path.isabs(playbook) else os.path.join(
            ARGS.collections, "ansible_collections", "quor", "appliance", "examples", playbook)
        home = os.path.join(self.dir, "ansible-home")
        env = dict(os.environ, ANSIBLE_COLLECTIONS_PATH=ARGS.collections, ANSIBLE_HOME=home,
                   ANSIBLE_LOCAL_TEMP=os.path.join(home, "tmp"), ANSIBLE_REMOTE_TEMP=os.path.join(home, "remote-tmp"),
                   ANSIBLE_STDOUT_CALLBACK="fleet_record",
                   ANSIBLE_CALLBACK_PLUGINS=os.path.join(os.path.dirname(os.path.abspath(__file__)), "callback_plugins"),
                   ANSIBLE_FORKS=str(len(self.members)), ANSIBLE_NOCOLOR="1", ANSIBLE_RETRY_FILES_ENABLED="0",
                   ANSIBLE_INVENTORY_UNPARSED_WARNING="0", ANSIBLE_LOCALHOST_WARNING="0")
        start = time.monotonic()
        done = subprocess.run(["ansible-playbook", "-i", self.inventory, "--vault-password-file",
                               self.vault_password, path, *options], capture_output=True, text=True, env=env,
                              cwd=self.dir, timeout=600)
        seconds = time.monotonic() - start
        TIMES.append((what or os.path.basename(path) + " " + " ".join(options), seconds,
                      count or len(self.members)))
        try:
            output = json.loads(done.stdout)
        except ValueError:
            raise AssertionError("ansible-playbook gave no JSON (exit %d):\n%s\n%s"
                                 % (done.returncode, done.stdout[-3000:], done.stderr[-3000:]))
        return Run(output, done.returncode, done.stderr)


class Run:
    """A playbook run: results[task name] -> {host: result}, in play order."""

    def __init__(self, output, returncode, stderr):
        self.output, self.returncode, self.stderr = output, returncode, stderr
        self.stats = output["stats"]
        self.plays = output["plays"]
        self.results = {}
        for play in self.plays:
            for task in play["tasks"]:
                self.results.setdefault(task["name"], {}).update(task["hosts"])

    def task(self, name):
        return self.results.get(name, {})

    def changed_hosts(self):
        return sorted(host for host, s in self.stats.items() if s["changed"])

    def failed_hosts(self):
        return sorted(host for host, s in self.stats.items() if s["failures"] or s["unreachable"])


def write_json(path, value):
    # JSON is YAML: the inventory needs no YAML writer.
    with open(path, "w") as f:
        json.dump(value, f, indent=1)


def run(*cmd):
    done = subprocess.run(cmd, capture_output=True, text=True, timeout=300)
    if done.returncode != 0:
        raise AssertionError("%s: %s%s" % (" ".join(cmd), done.stdout, done.stderr))
    return done.stdout


class Impostor:
    """A TLS server on the LAN with a certificate of its own, standing where
    an appliance should be; it keeps every byte it is sent after the
    handshake."""

    def __init__(self, folder):
        cert, key = os.path.join(folder, "impostor.pem"), os.path.join(folder, "impostor-key.pem")
        run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=impostor",
            "-addext", "subjectAltName=IP:" + IMPOSTOR)
        with open(cert) as f:
            digest = hashlib.sha256(ssl.PEM_cert_to_DER_cert(f.read())).hexdigest().upper()
        self.fingerprint = ":".join(digest[i:i + 2] for i in range(0, 64, 2))
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.listener = context.wrap_socket(socket.create_server((IMPOSTOR, 443)), server_side=True)
        self.received = []
        self.handshakes = 0
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except ssl.SSLError:
                continue
            except OSError:
                return
            self.handshakes += 1
            with conn:
                conn.settimeout(10)
                data = b""
                try:
                    while b"\r\n\r\n" not in data and (chunk := conn.recv(65536)):
                        data += chunk
                    length = re.search(rb"\r\ncontent-length: *(\d+)", data, re.I)
                    while length and len(data.partition(b"\r\n\r\n")[2]) < int(length.group(1)) and (
                            chunk := conn.recv(65536)):
                        data += chunk
                    if data:
                        body = b'{"success":false,"error":{"code":119,"errors":[{"code":119}]}}'
                        conn.sendall(b"HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\n"
                                     b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body)
                except OSError:
                    pass
                self.received.append(data)

    def close(self):
        self.listener.close()
        self.thread.join(10)


class FleetTest(unittest.TestCase):
    """In order: each test leaves the fleet as the next one expects."""

    @property
    def fleet(self):
        return FLEET

    def assertAllOk(self, run, hosts=None):
        hosts = sorted(hosts or (m.name for m in self.fleet.members))
        self.assertEqual(sorted(run.stats), hosts, run.stderr[-2000:])
        self.assertEqual(run.failed_hosts(), [], json.dumps(run.output)[-4000:])
        self.assertEqual(run.returncode, 0, run.stderr[-2000:])

    def test_1_facts_from_every_appliance(self):
        run = self.fleet.playbook("facts.yml", what="facts (network_info)")
        self.assertAllOk(run)
        facts = run.task("Read the settings")
        for member in self.fleet.members:
            with self.subTest(member.name):
                network = facts[member.name]["network"]
                self.assertEqual(facts[member.name]["ansible_facts"]["quor_network"], network)
                self.assertFalse(facts[member.name]["changed"])
                self.assertEqual((network["server_name"], network["gateway"], network["v6gateway"]),
                                 (member.name, GATEWAY, GATEWAY6))
                self.assertEqual((network["dns_primary"], network["dns_secondary"], network["dns_manual"]),
                                 ("192.0.2.53", "", False))
                self.assertEqual((network["gateway_info"]["ifname"], network["gateway_info"]["ip"]),
                                 ("eth0", member.address))

    def test_2_name_servers_check_mode_then_for_real_then_nothing(self):
        members = self.fleet.members
        task = "Set the site's name servers by hand"
        # A quarter has the site's servers already.
        ahead = [m.name for m in members[::4]]
        run = self.fleet.playbook("name-servers.yml", "--limit", ",".join(ahead), what="name servers, a quarter",
                                  count=len(ahead))
        self.assertAllOk(run, ahead)
        self.assertEqual(run.changed_hosts(), sorted(ahead))

        files = {m.name: m.setting_files() for m in members}
        check = self.fleet.playbook("name-servers.yml", "--check", "--diff", what="name servers --check --diff")
        self.assertAllOk(check)
        behind = sorted(m.name for m in members if m.name not in ahead)
        self.assertEqual(check.changed_hosts(), behind)
        self.assertEqual({m.name: m.setting_files() for m in members}, files, "check mode changed an appliance")
        # From the lease's 192.0.2.53 alone, only what differs is sent.
        sent = {"site_a": {"dns_manual": True, "dns_secondary": "192.0.2.54"},
                "site_b": {"dns_manual": True, "dns_primary": "192.0.2.54"}}
        for site, servers in SITES.items():
            for member in self.fleet.sites[site]:
                predicted = check.task(task)[member.name]
                self.assertEqual(predicted["sent"], {} if member.name in ahead else sent[site], member.name)
                self.assertEqual([predicted["diff"]["after"][k] for k in ("dns_primary", "dns_secondary")],
                                 (servers + [""])[:2])

        real = self.fleet.playbook("name-servers.yml", "--diff", what="name servers")
        self.assertAllOk(real)
        self.assertEqual(real.changed_hosts(), check.changed_hosts())
        for member in members:
            did, said = real.task(task)[member.name], check.task(task)[member.name]
            self.assertEqual((did["changed"], did["sent"], did["after"]), (said["changed"], said["sent"], said["after"]),
                             member.name)
            servers = SITES["site_a" if member in self.fleet.sites["site_a"] else "site_b"]
            self.assertEqual(re.findall(r"^nameserver\s+(\S+)", member.root_file("etc/resolv.conf"), re.M), servers)

        again = self.fleet.playbook("name-servers.yml", what="name servers again")
        self.assertAllOk(again)
        self.assertEqual(again.changed_hosts(), [])

    def test_3_rolling_rename_stops_at_a_failed_batch_then_completes(self):
        members = self.fleet.members
        batch = 8
        # The second batch holds a name the appliances refuse (4302).
        refused = members[batch + 1]
        self.fleet.write_host_vars(refused, "bad_name!")
        run = self.fleet.playbook("rename.yml", "-e", "rename_batch=%d" % batch, what="rename, stopped in batch 2", count=2 * batch)
        self.assertEqual(run.returncode, 2, run.stderr[-2000:])
        self.assertEqual([len(p["tasks"][0]["hosts"]) for p in run.plays], [batch, batch],
                         "max_fail_percentage stops the run after the failed batch")
        self.assertEqual(run.failed_hosts(), [refused.name])
        failure = run.task("Rename")[refused.name]
        self.assertIn("code 4302", failure["msg"])
        self.assertIn('"server_name": "bad_name!"', failure["msg"])
        for i, member in enumerate(members):
            want = member.name if member is refused or i >= 2 * batch else "site-" + member.name
            self.assertEqual(member.run("hostname").stdout.strip(), want, member.name)
        # A batch starts once the one before it has ended.
        self.assertLessEqual(run.plays[0]["end"], run.plays[1]["start"])

        self.fleet.write_host_vars(refused, "site-" + refused.name)
        run = self.fleet.playbook("rename.yml", "-e", "rename_batch=%d" % batch, what="rename, the rest")
        self.assertAllOk(run)
        self.assertEqual(len(run.plays), len(members) // batch)
        self.assertEqual(run.changed_hosts(), sorted([refused.name] + [m.name for m in members[2 * batch:]]))
        for member in members:
            self.assertEqual(member.run("hostname").stdout.strip(), "site-" + member.name)
        self.assertNotIn(socket.gethostname(), ["site-" + m.name for m in members])

    def test_4_weekly_internet_check(self):
        cut = self.fleet.members[5]
        # Its default route gone: the name server on its LAN answers, no public host does.
        cut.run("ip", "route", "del", "default")
        try:
            run = self.fleet.playbook("internet-check.yml", what="internet check")
        finally:
            cut.run("ip", "route", "add", "default", "via", GATEWAY, "dev", "eth0")
        tests = run.task("Test the internet connection")
        for member in self.fleet.members:
            result = tests[member.name]
            self.assertFalse(result.get("failed"), result)
            want = ("no_internet", 4305, False) if member is cut else ("reachable", None, True)
            self.assertEqual((result["outcome"], result["code"], result["reachable"]), want, member.name)
        summary = next(iter(run.task("The appliances cut off, and where").values()))
        self.assertEqual(summary["msg"], {cut.name: "no_internet"})
        self.assertEqual(run.failed_hosts(), [cut.name])

    def test_5_wrong_fingerprint_is_refused_before_the_token_is_sent(self):
        first, second = self.fleet.members[0], self.fleet.members[1]
        lines = len(first.access_lines())
        run = self.fleet.playbook("facts.yml", "--limit", first.name, "-e",
                                  "appliance_fingerprint=" + second.fingerprint, what="facts, wrong fingerprint",
                                  count=1)
        self.assertEqual(run.failed_hosts(), [first.name])
        self.assertIn("not the pinned " + second.fingerprint, run.task("Read the settings")[first.name]["msg"])
        self.assertEqual(len(first.access_lines()), lines, "the appliance was sent a request")

        impostor = Impostor(self.fleet.dir)
        try:
            run = self.fleet.playbook("facts.yml", "--limit", first.name, "-e", "appliance_address=" + IMPOSTOR,
                                      what="facts, an impostor", count=1)
            self.assertEqual(run.failed_hosts(), [first.name])
            self.assertIn("not the pinned " + first.fingerprint, run.task("Read the settings")[first.name]["msg"])
            self.assertEqual((impostor.handshakes, impostor.received), (1, [b""]))
            # The same impostor, pinned: it is sent the request, token and all.
            run = self.fleet.playbook("facts.yml", "--limit", first.name, "-e", "appliance_address=" + IMPOSTOR,
                                      "-e", "appliance_fingerprint=" + impostor.fingerprint,
                                      what="facts, the impostor pinned", count=1)
            self.assertIn("refused the token", run.task("Read the settings")[first.name]["msg"])
            self.assertEqual(impostor.handshakes, 2)
            self.assertIn(b"Authorization: Bearer " + first.token.encode(), impostor.received[1])
        finally:
            impostor.close()

    def test_6_an_appliance_stopped_mid_run_fails_alone(self):
        victim = self.fleet.members[6]
        playbook = os.path.join(self.fleet.dir, "stop-mid-run.yml")
        reached, proceed = os.path.join(self.fleet.dir, "reached"), os.path.join(self.fleet.dir, "proceed")
        for fifo in (reached, proceed):
            os.mkfifo(fifo)
        # The second task waits, once, for the test to stop the victim; an
        # appliance gone from the LAN is found out within the time-out.
        write_json(playbook, [{
            "name": "ARP-ignore on, an appliance going away half-way",
            "hosts": "appliances", "gather_facts": False,
            "module_defaults": {"group/quor.appliance.appliance": "{{ appliance_api }}"},
            "tasks": [
                {"name": "Read the settings", "quor.appliance.network_info": None},
                {"name": "Half-way", "run_once": True, "delegate_to": "localhost",
                 "ansible.builtin.shell": "echo reached >%s; read line <%s" % (reached, proceed)},
                {"name": "ARP-ignore on", "quor.appliance.network": {"arp_ignore": True, "timeout": 15}},
            ]}])

        def stop_half_way():
            with open(reached) as f:
                f.read()
            try:
                victim.stop()
            finally:
                with open(proceed, "w") as f:
                    f.write("go\n")

        # A daemon: a run that never got half-way leaves it waiting, and the
        # assertions below say why.
        stopper = threading.Thread(target=stop_half_way, daemon=True)
        stopper.start()
        run = self.fleet.playbook(playbook, what="ARP-ignore on, one appliance stopped half-way")
        self.assertEqual(sorted(run.task("Read the settings")), sorted(m.name for m in self.fleet.members))
        self.assertEqual(run.failed_hosts(), [victim.name])
        failure = run.task("ARP-ignore on")[victim.name]
        self.assertIn("cannot reach https://%s:443" % victim.address, failure["msg"])
        self.assertFalse(failure["changed"])
        others = [m for m in self.fleet.members if m is not victim]
        self.assertEqual(run.changed_hosts(), sorted(m.name for m in others))
        for member in others:
            self.assertIn('arp_ignore="yes"', member.root_file("etc/quorinfo.conf"), member.name)
            self.assertEqual(member.run("cat", "/proc/sys/net/ipv4/conf/all/arp_ignore").stdout.strip(), "1")


def report():
    print("\nansible-playbook runs (wall time; per appliance = the run's time / the appliances it drove):")
    for what, seconds, count in TIMES:
        print("  %-50s %6.1f s on %2d appliances, %5.2f s per appliance" % (what, seconds, count, seconds / count))


def main():
    global ARGS, FLEET
    in_own_namespace()
    ARGS, rest = sandboxed.arguments("collections", parse_known=True)
    ARGS.collections = os.path.abspath(ARGS.collections)
    count = 32
    if "--appliances" in rest:
        i = rest.index("--appliances")
        count = int(rest[i + 1])
        del rest[i:i + 2]
    if not shutil.which("ansible-playbook"):
        sys.exit("no ansible-playbook: tools/install-deps.sh installs ansible-core")
    make_lan()
    start = time.monotonic()
    FLEET = Fleet(count)
    TIMES.append(("starting the fleet (sandboxes, hosts, inventory)", time.monotonic() - start, count))
    try:
        program = unittest.main(argv=[sys.argv[0], *rest], verbosity=2, exit=False, failfast=True)
    finally:
        FLEET.remove()
        report()
    sys.exit(0 if program.result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
