#!/usr/bin/env python3
"""The installed files, as `cmake --install` lays them out or as the Debian
packages unpack: the layout and the defaults compiled into the host, the
systemd units (systemd-analyze verify; the host started through
systemd-socket-activate with the socket unit's own setting, serving a
sandboxed appliance), and a module built out of the tree against the
installed headers, pkg-config file and CMake package.

usage: install_test.py (--build DIR --prefix P | --debs DIR) --sandbox S
                       --hosts-file F --example DIR [--cxx C --toolchain-file F
                       --emulator "qemu-arm -L /"] [unittest arguments]
Nothing is installed on this machine: everything goes to a throwaway folder.
The service test skips where this machine cannot make sandboxes. Packages of
another architecture (--emulator runs their programs) are checked by what
needs no sandbox: the layout, the packages and an out-of-tree module built
against them with the cross compiler."""
import argparse
import fnmatch
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

ARGS = None
TREE = None  # the throwaway folder standing for the machine's /
LOGROTATE = "/etc/logrotate.d/quor-webapi"
PAM = "/etc/pam.d/quor-webapi"
CONFIG = "/etc/quor-webapi/quor-webapi.conf"


def run(*cmd, env=None, cwd=None, timeout=300):
    """Runs cmd, failing with its output when it fails; returns its stdout."""
    p = subprocess.run(cmd, capture_output=True, text=True, env=env, cwd=cwd, timeout=timeout)
    if p.returncode != 0:
        raise AssertionError("%s exited with %d:\n%s%s" % (" ".join(cmd), p.returncode, p.stdout, p.stderr))
    return p.stdout


def read(path):
    with open(path) as f:
        return f.read()


def unpack(tree):
    """Lays the installed files out under tree; returns the install prefix."""
    if ARGS.debs:
        debs = sorted(glob.glob(os.path.join(ARGS.debs, "*.deb")))
        if not debs:
            raise RuntimeError("no package in " + ARGS.debs)
        for deb in debs:
            run("dpkg-deb", "-x", deb, tree)
        return "/usr"
    run("cmake", "--install", ARGS.build, env=dict(os.environ, DESTDIR=tree))
    return ARGS.prefix


class Layout:
    """Where things are, read from the installed pkg-config file."""

    def __init__(self, prefix):
        pcs = glob.glob(TREE + prefix + "/lib/**/pkgconfig/quor-platform.pc", recursive=True)
        if len(pcs) != 1:
            raise AssertionError("want one quor-platform.pc, found %r" % pcs)
        self.pc = pcs[0]
        fields = {}
        for line in read(self.pc).splitlines():
            m = re.match(r"(\w+)=(.*)", line.strip())
            if m:
                fields[m.group(1)] = re.sub(r"\$\{(\w+)\}", lambda v: fields[v.group(1)], m.group(2))
        self.prefix = prefix
        self.libdir = fields["libdir"]
        self.includedir = fields["includedir"]
        self.moduledir = fields["moduledir"]
        units = glob.glob(TREE + "/**/systemd/system/quor-webapi.socket", recursive=True)
        if len(units) != 1:
            raise AssertionError("want one quor-webapi.socket, found %r" % units)
        self.unitdir = os.path.dirname(units[0])[len(TREE):]
        self.host = prefix + "/sbin/quor-webapi"
        self.data = prefix + "/share/quor-webapi"

    def env(self):
        """The environment the installed host runs in, from the throwaway tree."""
        return dict(os.environ, LD_LIBRARY_PATH=TREE + self.libdir)

    def run_host(self, *args):
        """Runs the installed host, under the emulator for another architecture."""
        return run(*ARGS.emulator.split(), TREE + self.host, *args, env=self.env())


def package_of(path):
    """The installed package that holds path, under /usr or not (merged /usr)."""
    other = path[4:] if path.startswith("/usr/") else "/usr" + path
    for candidate in (path, other):
        p = subprocess.run(["dpkg", "-S", candidate], capture_output=True, text=True)
        # Lines "diversion by PACKAGE from/to: PATH" come first where a
        # package diverts the file (trixie's libc6 its loader): the owner's
        # line is "PACKAGE[:ARCH]: PATH".
        owners = [line.split(":")[0] for line in p.stdout.splitlines() if not line.startswith("diversion by ")]
        if p.returncode == 0 and owners:
            return owners[0]
    raise AssertionError("no package holds " + path)


def unit_setting(path, key):
    values = [line.split("=", 1)[1].strip() for line in read(path).splitlines() if line.startswith(key + "=")]
    if len(values) != 1:
        raise AssertionError("%s: want one %s=, found %r" % (path, key, values))
    return values[0]


def config_settings(text):
    """The settings of a host configuration file as command-line arguments."""
    args = []
    for line in text.splitlines():
        line = line.strip()
        if line and not line.startswith("#"):
            name, equals, value = line.partition("=")
            args += ["--" + name.strip()] + ([value.strip()] if equals else [])
    return args


class InstalledCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.layout = Layout(PREFIX)

    def service_args(self):
        """The installed service's options: ExecStart='s, and in place of its
        --config the installed file's settings."""
        args = unit_setting(self.path(self.layout.unitdir + "/quor-webapi.service"), "ExecStart").split()[1:]
        at = args.index("--config")
        return args[:at] + config_settings(read(self.path(args[at + 1]))) + args[at + 2:]

    def path(self, installed):
        return TREE + installed


class LayoutTest(InstalledCase):
    def test_files_and_the_host_defaults(self):
        L = self.layout
        for f in [L.host, L.moduledir + "/libwebapi-Network.so",
                  L.libdir + "/libquor-platform.so.1", L.libdir + "/libquor-platform.so",
                  L.libdir + "/quor/program-keeper",
                  L.includedir + "/quor/webapi.h", L.includedir + "/quor/qlibc.h",
                  L.libdir + "/cmake/quor-platform/quor-platform-config.cmake",
                  L.data + "/appliance/make-root.sh",
                  L.data + "/appliance/root/usr/quor/sbin/quornetdtool",
                  L.data + "/web/openapi.json", L.prefix + "/share/quor-webapi-dev/openapi.json",
                  L.unitdir + "/quor-webapi.service"]:
            self.assertTrue(os.path.exists(self.path(f)), f)
        self.assertTrue(glob.glob(self.path(L.prefix + "/share/man/man8/quor-webapi.8*")))
        self.assertTrue(os.access(self.path(L.data + "/appliance/root/usr/quor/sbin/quornetdtool"), os.X_OK))

        # The library carries its major version as SONAME; what modules link.
        dynamic = run("readelf", "-d", self.path(L.libdir + "/libquor-platform.so"))
        self.assertIn("Library soname: [libquor-platform.so.1]", dynamic)
        needed = run("readelf", "-d", self.path(L.moduledir + "/libwebapi-Network.so"))
        self.assertIn("Shared library: [libquor-platform.so.1]", needed)

        # The installed host's defaults are where the files are.
        # The help text wraps its column, so it is read as one line.
        usage = " ".join(L.run_host("--help").split())
        self.assertIn("(default %s)" % L.moduledir, usage)
        web_root = re.search(r"\(default (\S+) when it exists", usage).group(1)
        self.assertEqual(L.data + "/web", web_root)
        self.assertTrue(os.path.isfile(self.path(web_root + "/index.html")), web_root)
        # It tells where it is meant to run: the appliance's service with the
        # unit's token, not the source tree's sandbox.
        options = self.service_args()
        token_file = options[options.index("--token-file") + 1]
        self.assertIn("starts it as quor-webapi.service", usage)
        self.assertIn("the token of %s." % token_file, usage)
        self.assertNotIn("sandbox", usage)

    def test_units_pass_systemd_analyze_verify(self):
        # The units as installed, but for the host's path, which is under the
        # throwaway tree here; the man page is looked for there too.
        L = self.layout
        work = tempfile.mkdtemp(prefix="quor-units.")
        try:
            for name in ("quor-webapi.socket", "quor-webapi.service"):
                text = read(self.path(L.unitdir + "/" + name))
                text = text.replace("ExecStart=" + L.host, "ExecStart=" + self.path(L.host))
                with open(os.path.join(work, name), "w") as f:
                    f.write(text)
            env = dict(L.env(), MANPATH=self.path(L.prefix + "/share/man"))
            p = subprocess.run(["systemd-analyze", "verify", "quor-webapi.socket", "quor-webapi.service"],
                               cwd=work, env=env, capture_output=True, text=True)
            self.assertEqual(0, p.returncode, p.stdout + p.stderr)
            self.assertEqual("", p.stdout + p.stderr)
            # The hardening as systemd rates it (2.6 of 10 now): a weakened
            # unit fails here.
            p = subprocess.run(["systemd-analyze", "security", "--offline=yes", "--threshold=26",
                                "quor-webapi.service"], cwd=work, env=env, capture_output=True, text=True)
            self.assertEqual(0, p.returncode, p.stdout + p.stderr)
        finally:
            shutil.rmtree(work)


class PackageTest(InstalledCase):
    """What only the Debian packages carry: their dependencies and version."""

    def setUp(self):
        if not ARGS.debs:
            self.skipTest("for the Debian packages only")
        self.debs = {run("dpkg-deb", "-f", d, "Package").strip(): d
                     for d in glob.glob(os.path.join(ARGS.debs, "*.deb"))}

    def depends(self, package):
        """The names of what `package` depends on, alternatives included."""
        field = run("dpkg-deb", "-f", self.debs[package], "Depends").replace("|", ",")
        return {re.match(r"[\w.+-]+", d.strip()).group(0) for d in field.split(",") if d.strip()}

    def test_every_needed_library_comes_from_a_dependency(self):
        if ARGS.emulator:
            self.skipTest("ldd reads programs of this machine's architecture only")
        # Which of these packages holds each path, and each library by name.
        holder, own = {}, {}
        for package, deb in self.debs.items():
            for path in re.findall(r" \.(/\S+)", run("dpkg-deb", "-c", deb)):
                holder[path] = package
                own[os.path.basename(path)] = package
        L = self.layout
        elves = [L.host, L.moduledir + "/libwebapi-Network.so"]
        elves += [p for p in holder if re.search(r"/libquor-platform\.so\.\d+\.\d+", p)]
        for elf in elves:
            package = holder[elf]
            depends = self.depends(package)
            # Where the loader finds each library, for this file's own architecture.
            listing = run("ldd", self.path(elf), env=L.env())
            found = dict(re.findall(r"^\s+(\S+) => (/\S+)", listing, re.M))
            found.update((os.path.basename(f), f) for f in re.findall(r"^\s+(/\S+) \(", listing, re.M))
            for lib in re.findall(r"Shared library: \[(.*?)\]", run("readelf", "-d", self.path(elf))):
                if lib in own:
                    owner = own[lib]
                else:
                    self.assertIn(lib, found, "%s needs %s, which this machine lacks" % (elf, lib))
                    owner = package_of(found[lib])
                if owner != package:
                    self.assertIn(owner, depends, "%s of %s needs %s of %s, not a dependency" % (elf, package, lib, owner))

    def test_appliance_programs_and_dhcp_hook(self):
        # The programs where the module runs them; the hook dpkg tracks, in
        # the shell that dhclient-script sources it with.
        for program in ("/usr/quor/sbin/quornetdtool", "/usr/quor/sbin/quordhcp-renew",
                        "/usr/libexec/net/interface_policy_routing.sh", "/usr/quor/quorha/etc.defaults/rc.ha",
                        "/usr/quor/lib/rewrite.sh", "/usr/quor/hooks/arp_ignore_change.d/10-record",
                        "/usr/quor/sbin/quorrouting", "/usr/quor/lib/routing.sh", "/usr/quor/lib/config.sh"):
            self.assertTrue(os.path.isfile(self.path(program)), program)
            if "/lib/" not in program:
                self.assertTrue(os.access(self.path(program), os.X_OK), program)
        hooks = ["/etc/dhcp/dhclient-enter-hooks.d/quor-webapi", "/etc/dhcp/dhclient-exit-hooks.d/quor-webapi"]
        work = tempfile.mkdtemp(prefix="quor-control.")
        try:
            run("dpkg-deb", "-e", self.debs["quor-webapi"], work)
            self.assertEqual(sorted(hooks + [LOGROTATE, PAM, CONFIG]),
                             sorted(read(os.path.join(work, "conffiles")).split()))
        finally:
            shutil.rmtree(work)
        for hook in hooks:
            self.assertEqual(0, subprocess.run(["sh", "-n", self.path(hook)]).returncode, hook)
        # dhcpcd's, in the folder its run-hooks script sources, before its 20-resolv.conf.
        self.assertTrue(os.path.isfile(self.path("/usr/lib/dhcpcd/dhcpcd-hooks/19-quor-webapi")))

    def test_dhcpcd_hook_hands_each_lease_to_the_renewal_rule_and_the_routing(self):
        # As dhcpcd-run-hooks sources it: in its shell, before 20-resolv.conf
        # (which it skips by name through skip_hooks), the lease in variables.
        hook = self.path("/usr/lib/dhcpcd/dhcpcd-hooks/19-quor-webapi")
        work = tempfile.mkdtemp(prefix="quor-dhcpcd.")
        try:
            root = os.path.join(work, "root")
            run("sh", self.path(self.layout.data + "/appliance/make-root.sh"), root)
            recorded = os.path.join(root, "var/lib/quor/dhcp/resolv.dhcp")
            lease = "# name servers of the last DHCP lease\n"
            first = lease + "domain lan.example\nsearch a.example b.example\nnameserver 192.0.2.61\nnameserver 192.0.2.62\n"
            renewed = lease + "nameserver 192.0.2.63\n"
            six = lease + "search six.example\nnameserver 2001:db8::53\n"
            cases = (  # reason, interface, lease variables, resolver file a link, recorded, skipped, routers recorded
                ("BOUND", "eth0", dict(new_domain_name_servers="192.0.2.61 192.0.2.62", new_domain_name="lan.example",
                                       new_domain_search="a.example b.example", new_routers="192.0.2.1"),
                 False, first, "resolv.conf", {"eth0": "192.0.2.1\n"}),
                ("RENEW", "eth0", dict(new_domain_name_servers="192.0.2.63", new_routers="192.0.2.1"),
                 False, renewed, "resolv.conf", {"eth0": "192.0.2.1\n"}),
                # A second network's lease names no server: the first's stay.
                ("BOUND", "eth1", dict(new_routers="203.0.113.1 203.0.113.2"),
                 False, renewed, "resolv.conf", {"eth0": "192.0.2.1\n", "eth1": "203.0.113.1\n203.0.113.2\n"}),
                ("BOUND6", "eth0", {}, False, renewed, "resolv.conf", {"eth0": "192.0.2.1\n", "eth1": "203.0.113.1\n203.0.113.2\n"}),
                ("REBIND6", "eth0", dict(new_dhcp6_name_servers="2001:db8::53", new_dhcp6_domain_search="six.example"),
                 False, six, "resolv.conf", {"eth0": "192.0.2.1\n", "eth1": "203.0.113.1\n203.0.113.2\n"}),
                # An ended lease takes its router away, and records no server.
                ("EXPIRE", "eth1", dict(new_domain_name_servers="192.0.2.64"), False, six, "resolv.conf",
                 {"eth0": "192.0.2.1\n"}),
                ("NOCARRIER", "eth0", {}, False, six, "resolv.conf", {}),
                ("REBOOT", "eth0", dict(new_domain_name_servers="192.0.2.65", new_routers="192.0.2.1"),
                 True, lease + "nameserver 192.0.2.65\n", "", {"eth0": "192.0.2.1\n"}),
            )
            gateways = os.path.join(root, "var/run/quor/gateways")
            for reason, ifname, variables, link, want, skipped, routers in cases:
                with self.subTest(reason=reason, interface=ifname):
                    resolv = os.path.join(root, "etc/resolv.conf")
                    if link and not os.path.islink(resolv):
                        os.unlink(resolv)
                        os.symlink("../run/resolvconf/resolv.conf", resolv)
                    env = dict(os.environ, QUOR_ROOT=root, reason=reason, interface=ifname, skip_hooks="",
                               **variables)
                    out = run("sh", "-c", '. "$1"; echo "$skip_hooks"', "sh", hook, env=env)
                    self.assertEqual(out, skipped + "\n")
                    self.assertEqual(read(recorded), want)
                    found = {name[:-len(".v4")]: read(os.path.join(gateways, name))
                             for name in os.listdir(gateways) if name.endswith(".v4")}
                    self.assertEqual(found, routers)
        finally:
            shutil.rmtree(work)

    def test_sign_in_is_the_systems_password_check(self):
        # The unit's PAM service is the package's file, on the system's own stacks.
        options = self.service_args()
        self.assertEqual(os.path.basename(PAM), options[options.index("--pam-service") + 1])
        stack = [line.split() for line in read(self.path(PAM)).splitlines() if line.strip() and line[0] != "#"]
        self.assertEqual([["@include", "common-auth"], ["@include", "common-account"]], stack)

    def test_version_is_the_packages(self):
        version = run("dpkg-deb", "-f", self.debs["quor-webapi"], "Version").strip()
        self.assertEqual("quor-webapi %s\n" % version,
                         self.layout.run_host("--version"))
        dev = run("dpkg-deb", "-f", self.debs["quor-webapi-dev"], "Depends")
        self.assertIn("libquor-platform1 (= %s)" % version, dev)

    def test_development_package_installs_for_any_architecture(self):
        # Beside the build machine's own packages: it and everything it
        # depends on are Multi-Arch: same, so none binds it to one architecture.
        arch = run("dpkg-deb", "-f", self.debs["quor-webapi-dev"], "Architecture").strip()
        for package in ["quor-webapi-dev"] + sorted(self.depends("quor-webapi-dev")):
            if package in self.debs:
                field = run("dpkg-deb", "-f", self.debs[package], "Multi-Arch").strip()
            else:
                field = run("dpkg-query", "-W", "-f", "${Multi-Arch}", "%s:%s" % (package, arch))
            self.assertEqual("same", field, package)

    def test_logrotate_rotates_every_log_the_package_writes(self):
        conf = self.path(LOGROTATE)
        patterns = re.findall(r"^(/\S+)\s*\{", read(conf), re.M)
        # Every file under /var/log that the package's programs and library
        # name is one of its patterns (a folder of theirs may be named too).
        named = set()
        for root, _, files in os.walk(TREE):
            for name in files:
                path = os.path.join(root, name)
                if os.path.islink(path) or path == conf or "/usr/share/" in path or "/debug/" in path:
                    continue
                with open(path, "rb") as f:
                    named.update(m.decode().rstrip(".") for m in re.findall(rb"/var/log/[\w.-]+(?:/[\w.-]+)*", f.read()))
        self.assertIn("/var/log/quor/events.log", named)
        for path in named:
            self.assertTrue(any(fnmatch.fnmatch(path, p) or p.startswith(path + "/") for p in patterns),
                            "%s is not rotated" % path)
        work = tempfile.mkdtemp(prefix="quor-logrotate.")
        try:
            state = os.path.join(work, "state")
            # As installed it parses (-d: nothing is done on this machine).
            run("logrotate", "-d", "-s", state, conf)
            # Moved into a folder of the test, it rotates for real: each log
            # moves aside, compressed from its second rotation on, and the
            # writer's next line makes a new file.
            logs = os.path.join(work, "var/log/quor")
            os.makedirs(logs)
            moved = os.path.join(work, "quor-webapi")
            with open(moved, "w") as f:
                f.write(read(conf).replace("/var/log/", work + "/var/log/"))
            for name in ("events.log", "quornetdtool.log"):
                with open(os.path.join(logs, name), "w") as f:
                    f.write("first\n")
            run("logrotate", "-f", "-s", state, moved)
            with open(os.path.join(logs, "events.log"), "a") as f:
                f.write("second\n")
            run("logrotate", "-f", "-s", state, moved)
            self.assertEqual(["events.log.1", "events.log.2.gz", "quornetdtool.log.1"], sorted(os.listdir(logs)))
            self.assertEqual("second\n", read(os.path.join(logs, "events.log.1")))
        finally:
            shutil.rmtree(work)

    def test_the_api_description_comes_with_the_development_package(self):
        self.assertIn("./usr/share/quor-webapi-dev/openapi.json",
                      run("dpkg-deb", "-c", self.debs["quor-webapi-dev"]).split())


class ServiceTest(InstalledCase):
    """The installed host as the installed socket unit starts it, serving a
    sandboxed appliance made from the installed template."""

    def test_socket_activation_serves_get_with_the_token_only(self):
        if subprocess.run([ARGS.sandbox, "check"], capture_output=True).returncode != 0:
            self.skipTest("this machine cannot make sandboxes")
        L = self.layout
        listen = unit_setting(self.path(L.unitdir + "/quor-webapi.socket"), "ListenStream")
        exec_start = unit_setting(self.path(L.unitdir + "/quor-webapi.service"), "ExecStart").split()
        self.assertEqual(L.host, exec_start[0])
        work = tempfile.mkdtemp(prefix="quor-service.")
        try:
            root = os.path.join(work, "root")
            run("sh", self.path(L.data + "/appliance/make-root.sh"), root)
            # The unit's own arguments and configuration file, with the token
            # the package would make and a state folder in this throwaway tree.
            token_file = os.path.join(work, "token")
            run(self.path(L.host), "token", "new", token_file, env=L.env())
            token = read(token_file).strip()
            args = exec_start[1:]
            at = args.index("--config")
            conf = read(self.path(args[at + 1]))
            settings = config_settings(conf)
            given = settings[settings.index("--token-file") + 1]
            self.assertTrue(given.endswith("etc/quor-webapi/token"), given)
            tokens = settings[settings.index("--token-dir") + 1]
            self.assertTrue(tokens.endswith("etc/quor-webapi/tokens"), tokens)
            state = settings[settings.index("--state-dir") + 1]
            self.assertTrue(state.endswith("var/lib/quor-webapi"), state)
            for installed, here in ((given, token_file), (tokens, os.path.join(work, "tokens")),
                                    (state, os.path.join(work, "state"))):
                conf = re.sub(r"(?m)^(\S+ = )%s$" % re.escape(installed), lambda m: m.group(1) + here, conf)
            with open(os.path.join(work, "quor-webapi.conf"), "w") as f:
                f.write(conf)
            args[at + 1] = os.path.join(work, "quor-webapi.conf")
            # Inside, the appliance's own loopback: the unit's fixed port is
            # free there whatever this machine runs.
            script = r'''
                listen=$1 host=$2 modules=$3 answer=$4 token=$5; shift 5
                systemd-socket-activate -l "$listen" -E QUOR_ROOT -E LD_LIBRARY_PATH -E PATH \
                    "$host" --modules "$modules" "$@" &
                activator=$!
                url="http://$listen/webapi/entry.cgi?api=QUOR.Core.Network&version=1&method=get"
                for i in $(seq 200); do
                  curl -sf --noproxy '*' -o "$answer" -H "Authorization: Bearer $token" "$url" && break
                  sleep 0.1
                done
                curl -s --noproxy '*' -o /dev/null -w '%{http_code}' "$url" >"$answer.without"
                kill -TERM $activator
                wait $activator
            '''
            answer = os.path.join(work, "answer")
            run(ARGS.sandbox, "--no-listen", "--root", root, "--hostname", "installed",
                "--hosts-file", ARGS.hosts_file, "--", "sh", "-c", script, "sh", listen,
                self.path(L.host), self.path(L.moduledir), answer, token, *args, env=L.env())
            got = json.loads(read(answer))
            self.assertTrue(got["success"], got)
            self.assertEqual("installed", got["data"]["server_name"])
            # Loopback too needs the token under the unit.
            self.assertEqual("401", read(answer + ".without"))
        finally:
            shutil.rmtree(work, ignore_errors=True)


class ModuleAuthorTest(InstalledCase):
    """The example module, built against the installed files only, loaded by
    the installed host."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="quor-module.")

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def assert_loads(self, module_dir):
        L = self.layout
        out = L.run_host("--modules", module_dir, "call", "Example.Hello", "1", "hello", "name=box2")
        answer = json.loads(out)
        self.assertTrue(answer["success"], answer)
        self.assertEqual({"name": "box2", "valid_host_name": True}, {k: answer["data"][k] for k in ("name", "valid_host_name")})

    def test_cmake_package(self):
        build = os.path.join(self.work, "build")
        cross = ["-DCMAKE_TOOLCHAIN_FILE=" + ARGS.toolchain_file] if ARGS.toolchain_file else []
        run("cmake", "-S", ARGS.example, "-B", build, "-DCMAKE_PREFIX_PATH=" + self.path(self.layout.prefix),
            *cross)
        run("cmake", "--build", build)
        # Its install rule puts it in the host's module folder.
        staged = os.path.join(self.work, "staged")
        run("cmake", "--install", build, env=dict(os.environ, DESTDIR=staged))
        self.assert_loads(staged + self.path(self.layout.moduledir))

    def test_pkg_config(self):
        # The pkg-config file as installed, its prefix moved to the throwaway tree.
        pcdir = os.path.join(self.work, "pkgconfig")
        os.mkdir(pcdir)
        text = re.sub(r"(?m)^prefix=.*$", "prefix=" + self.path(self.layout.prefix), read(self.layout.pc))
        with open(os.path.join(pcdir, "quor-platform.pc"), "w") as f:
            f.write(text)
        env = dict(os.environ, PKG_CONFIG_PATH=pcdir)
        flags = run("pkg-config", "--cflags", "--libs", "quor-platform", env=env).split()
        modules = os.path.join(self.work, "modules")
        os.mkdir(modules)
        run(ARGS.cxx, "-std=c++17", "-shared", "-fPIC", "-fvisibility=hidden", "-Wall", "-Werror",
            "-Wl,--no-undefined", "-o", os.path.join(modules, "libwebapi-Hello.so"),
            os.path.join(ARGS.example, "hello.cc"), *flags)
        self.assert_loads(modules)


def main():
    global ARGS, TREE, PREFIX
    p = argparse.ArgumentParser()
    p.add_argument("--build")
    p.add_argument("--prefix", default="/usr/local")
    p.add_argument("--debs")
    # A cross build's module is built as the tree was.
    p.add_argument("--cxx", default="c++")
    p.add_argument("--toolchain-file", default="")
    # How this machine runs the installed programs when they are of another architecture.
    p.add_argument("--emulator", default="")
    for name in ("sandbox", "hosts-file", "example"):
        p.add_argument("--" + name, required=True)
    ARGS, rest = p.parse_known_args()
    if bool(ARGS.build) == bool(ARGS.debs):
        p.error("give one of --build and --debs")
    TREE = tempfile.mkdtemp(prefix="quor-installed.")
    try:
        PREFIX = unpack(TREE)
        result = unittest.main(argv=[sys.argv[0]] + rest, exit=False).result
    finally:
        shutil.rmtree(TREE, ignore_errors=True)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
