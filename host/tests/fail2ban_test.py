#!/usr/bin/env python3
"""The package's fail2ban filter and jail against the access lines a real
host writes: the filter finds every request refused for its credential and
nothing else, and fail2ban takes the jail."""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest
import urllib.error
import urllib.request

ARGS = None


def fetch(url, token=None, data=None):
    """The HTTP status of one request, straight to loopback."""
    request = urllib.request.Request(url, data=data)
    if token is not None:
        request.add_header("Authorization", "Bearer " + token)
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    try:
        with opener.open(request, timeout=60) as answer:
            return answer.status
    except urllib.error.HTTPError as e:
        return e.code


class Fail2banTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="quor-fail2ban.")

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def host_lines(self):
        """Runs a host with a token, sends it right, wrong and missing
        credentials, and returns its log lines with how many were refused."""
        modules = os.path.join(self.work, "modules")
        os.mkdir(modules)
        shutil.copy(ARGS.module, modules)
        token_file = os.path.join(self.work, "token")
        subprocess.run([ARGS.host, "token", "new", token_file], check=True, capture_output=True)
        with open(token_file) as f:
            token = f.read().strip()
        host = subprocess.Popen([ARGS.host, "--modules", modules, "--listen", "127.0.0.1:0", "--token-file",
                                 token_file, "--web-root="], stderr=subprocess.PIPE, text=True)
        lines = []
        try:
            for line in host.stderr:
                lines.append(line)
                found = re.search(r"listening on (127\.0\.0\.1:\d+)", line)
                if found:
                    break
            self.assertTrue(found, "".join(lines))
            base = "http://%s/webapi" % found.group(1)
            call = base + "/entry.cgi?api=QUOR.Test&version=1&method=echo"
            sent = [fetch(call), fetch(call, "wrong"), fetch(call, token), fetch(call, "wrong" * 4),
                    fetch(base + "/session", "wrong", data=b"account=a&password=b"), fetch(base + "/health"),
                    fetch(base + "/metrics", token)]
            self.assertEqual([401, 401, 200, 401, 401, 200, 200], sent)
        finally:
            host.send_signal(signal.SIGTERM)
            lines += host.stderr.readlines()
            host.stderr.close()
            host.wait(timeout=60)
        return lines, sent.count(401)

    def config_dir(self):
        """The system's fail2ban configuration with the package's filter and
        jail alone among the jails."""
        config = os.path.join(self.work, "fail2ban")
        shutil.copytree("/etc/fail2ban", config)
        for name in os.listdir(os.path.join(config, "jail.d")):
            os.remove(os.path.join(config, "jail.d", name))
        for part in ("filter.d", "jail.d"):
            shutil.copy(os.path.join(ARGS.examples, part, "quor-webapi.conf"), os.path.join(config, part))
        return config

    def test_filter_finds_each_refused_credential_in_real_access_lines(self):
        lines, refused = self.host_lines()
        log = os.path.join(self.work, "host.log")
        with open(log, "w") as f:
            f.writelines(lines)
        config = self.config_dir()
        # The host's standard error carries no date; the journal gives the
        # entries theirs.
        p = subprocess.run(["fail2ban-regex", "--config", config, "--datepattern", "{NONE}", "--print-all-matched",
                            log, "quor-webapi"], capture_output=True, text=True)
        self.assertEqual(0, p.returncode, p.stdout + p.stderr)
        counts = re.search(r"Lines: (\d+) lines, (\d+) ignored, (\d+) matched, (\d+) missed", p.stdout)
        self.assertTrue(counts, p.stdout)
        self.assertEqual((len(lines), 0, refused), tuple(int(n) for n in counts.groups()[:3]), p.stdout)
        # Exactly the host's refusals: its lines of HTTP 401, each naming the
        # address to ban.
        section = re.search(r"\|- Matched line\(s\):\n(.*?)\n`-", p.stdout, re.S)
        self.assertTrue(section, p.stdout)
        matched = [line[3:] for line in section.group(1).splitlines()]
        self.assertEqual([line.rstrip("\n") for line in lines if " http=401 " in line], matched)
        self.assertTrue(all(re.search(r"\]: 127\.0\.0\.1 (GET|POST) ", line) for line in matched), matched)

        p = subprocess.run(["fail2ban-client", "-c", config, "--test"], capture_output=True, text=True)
        self.assertEqual(0, p.returncode, p.stdout + p.stderr)
        p = subprocess.run(["fail2ban-client", "-c", config, "--dump"], capture_output=True, text=True)
        self.assertIn("['add', 'quor-webapi', 'systemd']", p.stdout)
        self.assertIn("['set', 'quor-webapi', 'addjournalmatch', '_SYSTEMD_UNIT=quor-webapi.service']", p.stdout)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--module", required=True)
    parser.add_argument("--examples", required=True, help="the package's fail2ban folder")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
