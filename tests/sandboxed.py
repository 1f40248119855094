"""A throwaway appliance (appliance/sandbox/sandbox) with quor-webapi serving
the module inside: the fixture of the end-to-end and fault tests.

Every test using it takes --sandbox S --make-root M --host H --modules DIR
--hosts-file F on its command line (arguments()) and exits 77 (skipped)
where this machine cannot make the namespaces. Folders are made under
$TMPDIR when it is set."""
import argparse
import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import urllib.parse

API = "QUOR.Core.Network"
SKIP = 77
# Generous bounds on waiting: they only keep a broken run from hanging.
START_TIMEOUT = 30
REQUEST_TIMEOUT = 60


def arguments(*extra, parse_known=False):
    """The fixture's options plus `extra` ones, all required; exits 77 where
    no sandbox can be made. With parse_known, also the arguments left over."""
    parser = argparse.ArgumentParser()
    for name in ("sandbox", "make-root", "host", "modules", "hosts-file", *extra):
        parser.add_argument("--" + name, required=True)
    args, rest = parser.parse_known_args()
    if not parse_known and rest:
        parser.error("unknown arguments: " + " ".join(rest))
    check = subprocess.run([args.sandbox, "check"], capture_output=True, text=True)
    if check.returncode != 0:
        print("skipped: " + check.stderr.strip(), file=sys.stderr)
        sys.exit(SKIP)
    return (args, rest) if parse_known else args


def await_info(sandbox, info, proc, seconds=START_TIMEOUT):
    """True once the launcher `proc`, started with --info `info`, is up."""
    return subprocess.run([sandbox, "await", info, str(proc.pid), str(seconds)]).returncode == 0


def read_info(path):
    """The launcher's --info file: pid, address, port, root."""
    with open(path) as f:
        return json.load(f)


class Appliance:
    """One sandboxed appliance, started by the constructor in a fresh root;
    remove(), or leaving a with block, stops it and deletes its folder. A
    constructor that fails leaves no process and no folder behind."""

    def __init__(self, args, *sandbox_args, host_args=(), env=None, prefix="quor-sandboxed.",
                 listen="127.0.0.1:0", description=None, host_env=()):
        """`listen`: the machine's socket handed to the host (its `port`);
        None hands none, and `port` is None. `description`: an
        api_description.Description every answer of request() is held
        against. `host_env`: NAME=VALUE settings for the host alone, not
        the launcher (a preload, say)."""
        self.args = args
        self.description = description
        self.proc = None
        self.dir = tempfile.mkdtemp(prefix=prefix)
        try:
            self.root = os.path.join(self.dir, "root")
            self.log_path = os.path.join(self.dir, "log")
            subprocess.run(["sh", args.make_root, self.root], check=True)
            info = os.path.join(self.dir, "info")
            handed = ["--listen", listen] if listen else ["--no-listen"]
            cmd = [args.sandbox, *handed, "--info", info,
                   "--hosts-file", args.hosts_file, "--root", self.root, *sandbox_args, "--",
                   *(["env", *host_env] if host_env else []), args.host, "--modules", args.modules, *host_args]
            with open(self.log_path, "wb") as log:
                self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=log,
                                             stderr=subprocess.STDOUT, env=env,
                                             start_new_session=True)
            if not await_info(args.sandbox, info, self.proc):
                raise RuntimeError("the appliance did not come up:\n" + self.log())
            fields = read_info(info)
            self.pid = int(fields["pid"])
            self.port = int(fields["port"]) if fields["port"] is not None else None
        except BaseException:
            self.remove()
            raise

    def __enter__(self):
        return self

    def __exit__(self, kind, *_):
        if kind is not None:
            sys.stderr.write(self.log()[-4000:])
        self.remove()

    def log(self):
        """What the launcher and the host wrote so far."""
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def stop(self):
        """Stops the appliance as Ctrl-C or a service manager would; returns
        the launcher's exit status."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        return self.proc.returncode

    def remove(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    # --- HTTP, on the machine's loopback ---------------------------------

    def request(self, method, path, body=None, headers=None, timeout=REQUEST_TIMEOUT):
        """(HTTP status, parsed JSON answer or the raw text)."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            resp = conn.getresponse()
            text = resp.read().decode("utf-8", "replace")
        finally:
            conn.close()
        if self.description:
            self.description.check(method, path, resp.status, resp.getheaders(), text, body, headers)
        try:
            return resp.status, json.loads(text)
        except ValueError:
            return resp.status, text

    def call(self, method, api=API, version=1, post=False, timeout=REQUEST_TIMEOUT, **params):
        """One API call, as a GET query or a form POST; parameter values are
        sent as they are written."""
        fields = {"api": api, "version": str(version), "method": method, **params}
        query = urllib.parse.urlencode(fields)
        if post:
            return self.request("POST", "/webapi/entry.cgi", query,
                                {"Content-Type": "application/x-www-form-urlencoded"}, timeout)
        return self.request("GET", "/webapi/entry.cgi?" + query, timeout=timeout)

    def try_call(self, method, **params):
        """As call (a form POST); a failure to connect, to read the answer or
        an answer that is no JSON object is status 0."""
        try:
            status, answer = self.call(method, post=True, **params)
        except (OSError, http.client.HTTPException) as e:
            return 0, {"exception": repr(e)}
        if not isinstance(answer, dict):
            return 0, {"exception": "not a JSON object: " + str(answer)[:200]}
        return status, answer

    # --- inside the appliance --------------------------------------------

    def run(self, *cmd, check=True):
        return subprocess.run([self.args.sandbox, "exec", str(self.pid), "--", *cmd],
                              capture_output=True, text=True, check=check, timeout=REQUEST_TIMEOUT)

    def root_file(self, relative):
        with open(os.path.join(self.root, relative)) as f:
            return f.read()


def processes():
    """Every process of the machine: pid -> (parent pid, name)."""
    found = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    name, fields = f.read().split(" (", 1)[1].rsplit(")", 1)
                found[int(entry)] = (int(fields.split()[1]), name)
            except (OSError, IndexError, ValueError):
                pass
    return found


def descendants(pid):
    """The processes below `pid`: pid -> name."""
    table = processes()
    below, grown = {}, True
    while grown:
        more = {p: name for p, (parent, name) in table.items() if (parent == pid or parent in below) and p not in below}
        grown = bool(more)
        below.update(more)
    return below


def connect_from(port, source, timeout=5):
    """A TCP connection to the host's loopback port from a chosen loopback
    address, as a client of that address."""
    return socket.create_connection(("127.0.0.1", port), timeout=timeout, source_address=(source, 0))


def read_until_closed(s):
    """Everything the peer sends until it closes, or the socket's timeout."""
    data = b""
    try:
        while chunk := s.recv(65536):
            data += chunk
    except OSError:
        pass
    return data
