#!/usr/bin/env python3
"""The sandbox launcher's host-name rule and the build's, held to the table
of cases that the platform's rule is held to (tests/hostname_cases.json)."""
import json
import os
import subprocess
import sys
import unittest

SANDBOX, CMAKE, RULE, CASES = sys.argv[1:5]


def cmake_says(name, rule=""):
    env = dict(os.environ, QUOR_NAME=name, QUOR_RULE=rule)
    return subprocess.run([CMAKE, "-P", RULE], env=env, capture_output=True, timeout=30).returncode == 0


class HostnameRulesTest(unittest.TestCase):
    def setUp(self):
        with open(CASES, encoding="utf-8") as f:
            self.cases = json.load(f)
        self.assertGreaterEqual(len(self.cases), 20)

    def test_the_launcher_takes_what_the_platform_takes(self):
        for case in self.cases:
            run = subprocess.run([SANDBOX, "is-hostname", case["name"]], capture_output=True, timeout=30)
            self.assertEqual(0 if case["valid"] else 1, run.returncode, (case["name"], run.stderr))

    def test_the_build_takes_what_the_platform_takes(self):
        for case in self.cases:
            self.assertEqual(case["valid"], cmake_says(case["name"]), case["name"])
            # A public host name is such labels joined by dots.
            if "." not in case["name"]:
                self.assertEqual(case["valid"], cmake_says(case["name"] + ".example", "dns"), case["name"])
        label = "a" * 63
        for name, valid in [("www.wikipedia.org", True), (".".join([label] * 3 + ["a" * 61]), True),
                            (".".join([label] * 4), False), ("a..b", False), (".a", False), ("a.", False),
                            ("a;b.c", False)]:
            self.assertEqual(valid, cmake_says(name, "dns"), name)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
