"""The host serving the module in a throwaway appliance, for the fault tests.

Command line of every test using it:
    TEST.py --sandbox S --make-root M --host H --modules DIR --hosts-file F
Exits 77 (skipped) where this machine cannot make the namespaces."""
import argparse
import http.client
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.parse

API = "QUOR.Core.Network"
SKIP = 77


def arguments():
    p = argparse.ArgumentParser()
    for name in ("sandbox", "make-root", "host", "modules", "hosts-file"):
        p.add_argument("--" + name, required=True)
    args = p.parse_args()
    if subprocess.run([args.sandbox, "check"], capture_output=True).returncode != 0:
        print("skipped: this machine cannot make sandboxes")
        sys.exit(SKIP)
    return args


class Host:
    """Started in __enter__, stopped and removed in __exit__."""

    def __init__(self, args, *host_args):
        self.args, self.host_args = args, host_args

    def __enter__(self):
        self.dir = tempfile.mkdtemp(prefix="quor-fault.")
        self.root = os.path.join(self.dir, "root")
        subprocess.run(["sh", self.args.make_root, self.root], check=True)
        info = os.path.join(self.dir, "info")
        self.log = open(os.path.join(self.dir, "log"), "wb")
        self.proc = subprocess.Popen(
            [self.args.sandbox, "--listen", "127.0.0.1:0", "--info", info,
             "--hosts-file", self.args.hosts_file, "--root", self.root, "--",
             self.args.host, "--modules", self.args.modules, *self.host_args],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT,
            start_new_session=True)
        deadline = time.monotonic() + 30
        while not os.path.exists(info):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.__exit__()
                raise RuntimeError("the appliance did not come up")
            time.sleep(0.05)
        fields = dict(line.split("=", 1) for line in open(info).read().split())
        self.pid, self.port = int(fields["pid"]), int(fields["port"])
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.log.close()
        if exc and exc[0] is not None:
            sys.stderr.write(open(os.path.join(self.dir, "log"), errors="replace").read()[-4000:])
        shutil.rmtree(self.dir, ignore_errors=True)

    def call(self, method, timeout=30, **params):
        """(HTTP status, answer) of one API call as a form POST."""
        body = urllib.parse.urlencode({"api": API, "version": "1", "method": method, **params})
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            conn.request("POST", "/webapi/entry.cgi", body,
                         {"Content-Type": "application/x-www-form-urlencoded"})
            resp = conn.getresponse()
            return resp.status, json.loads(resp.read())
        finally:
            conn.close()

    def try_call(self, method, **params):
        """As call, a failure to connect or to read the answer being status 0."""
        try:
            return self.call(method, **params)
        except (OSError, http.client.HTTPException, ValueError) as e:
            return 0, {"exception": repr(e)}

    def host_log(self):
        self.log.flush()
        with open(os.path.join(self.dir, "log"), errors="replace") as f:
            return f.read()

    def root_file(self, relative):
        with open(os.path.join(self.root, relative)) as f:
            return f.read()

    def inside(self, *cmd):
        return subprocess.run([self.args.sandbox, "exec", str(self.pid), "--", *cmd],
                              capture_output=True, text=True, check=True, timeout=30).stdout
