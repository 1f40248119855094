#!/usr/bin/env python3
"""The API's description (web/openapi.json) against the sources that make
the answers: its host codes are the host's code table (host/host_code.h),
each with its meaning and the HTTP status the host gives it
(host/host_code.cc); its module codes are the module's (network/net_error.h,
and the platform's network-handler code); its methods are the module's
method table (network/network_api.cc). Every response of the description
carries exactly the codes whose status it is, every reference resolves, and
every schema is a valid JSON Schema 2020-12. That the host and the module
answer as described, member by member, the end-to-end tests check on every
answer they receive.

usage: description_test.py [unittest arguments]"""
import os
import re
import sys
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import api_description  # noqa: E402
import jsonschema  # noqa: E402

TOP = api_description.TOP


def source(relative):
    with open(os.path.join(TOP, relative)) as f:
        return f.read()


def enum_codes(text, prefix):
    """(value, symbol, meaning) of each enumerator `PREFIX... = N, ///< meaning`."""
    return sorted((int(value), symbol, meaning.strip()) for symbol, value, meaning in
                  re.findall(r"^\s*(%s\w+)\s*=\s*(\d+),\s*///<\s*(.*)$" % prefix, text, re.M))


def http_status_for():
    """HttpStatusFor's switch: host code symbol -> HTTP status."""
    body = source("host/host_code.cc")
    body = body[body.index("switch (code)"):]
    status, pending = {}, []
    for case, value in re.findall(r"case (kHost\w+):|return (\d+);", body):
        if case:
            pending.append(case)
        elif pending:
            status.update((symbol, int(value)) for symbol in pending)
            pending = []
    return status


def codes_of(schema):
    """The codes a failure response's schema allows (its error.code enum)."""
    return schema["properties"]["error"]["properties"]["code"]["enum"]


class DescriptionTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.doc = api_description.load()
        cls.schemas = cls.doc["components"]["schemas"]

    def described(self, name):
        return sorted((e["const"], e["x-symbol"], e["title"]) for e in self.schemas[name]["oneOf"])

    def test_host_codes_are_the_hosts_code_table(self):
        table = [c for c in enum_codes(source("host/host_code.h"), "kHost") if c[0] != 0]
        self.assertTrue(table)
        self.assertEqual(self.described("HostCode"), table)
        statuses = http_status_for()
        for entry in self.schemas["HostCode"]["oneOf"]:
            with self.subTest(entry["const"]):
                self.assertIn(statuses[entry["x-symbol"]], entry["x-http-status"])

    def test_module_codes_are_the_modules(self):
        codes = enum_codes(source("network/net_error.h"), "NET_ERR_")
        self.assertTrue(codes)
        self.assertEqual(self.described("ModuleCode"), codes)
        # A failed gateway read answers the network handler's own code.
        handler = int(re.search(r"kHandlerErrFailed = (\d+);", source("appliance/lib/handler_error.h")).group(1))
        self.assertIn(handler, [c[0] for c in codes])

    def test_methods_are_the_modules_method_table(self):
        text = source("network/network_api.cc")
        api = re.search(r'kApi\[\] = "([^"]+)"', text).group(1)
        rows = re.findall(r'\{kApi, (\d+), "(\w+)",\s*\w+\}', text)
        described = self.doc["x-api"]
        self.assertEqual((described["api"], sorted(described["methods"])), (api, sorted(r[1] for r in rows)))
        self.assertEqual({int(r[0]) for r in rows}, {described["version"]})
        module_codes = {e["const"] for e in self.schemas["ModuleCode"]["oneOf"]}
        for name, method in described["methods"].items():
            self.assertLessEqual(set(method["codes"]), module_codes, name)
        call = self.schemas["ApiCall"]["oneOf"]
        self.assertEqual(sorted(c["properties"]["method"]["const"] for c in call), sorted(described["methods"]))

    def test_each_response_carries_the_codes_of_its_status(self):
        host = {e["const"]: e["x-http-status"] for e in self.schemas["HostCode"]["oneOf"]}
        module = {e["const"] for e in self.schemas["ModuleCode"]["oneOf"]}
        seen = set()
        for path, item in self.doc["paths"].items():
            for method, operation in item.items():
                if not isinstance(operation, dict) or "responses" not in operation:
                    continue
                for status, response in operation["responses"].items():
                    response = api_description.inline(response, self.doc)
                    media = response.get("content", {}).get("application/json")
                    if not media or path == "/openapi.json":
                        continue
                    with self.subTest(path=path, method=method, status=status):
                        # A failure is Failure narrowed to its codes; the
                        # API's answer, success or such a failure; the
                        # session path's 200, a success alone.
                        schema = media["schema"]
                        failure = next((b for b in schema.get("oneOf", ()) if "allOf" in b), None) \
                            if status == "200" else schema
                        if failure is None:
                            self.assertEqual(schema["properties"]["success"], {"const": True})
                            continue
                        codes = codes_of(failure["allOf"][1])
                        for code in codes:
                            if code in module:
                                self.assertEqual(status, "200", code)
                            else:
                                self.assertIn(int(status), host[code], code)
                            seen.add((code, int(status)))
        # Every host code with every status it comes with has its response.
        self.assertEqual({(c, s) for c, statuses in host.items() for s in statuses} - seen, set())

    def test_references_resolve_and_schemas_are_json_schema(self):
        def walk(node):
            if isinstance(node, dict):
                if "$ref" in node:
                    api_description.pointer(self.doc, node["$ref"])
                for value in node.values():
                    walk(value)
            elif isinstance(node, list):
                for value in node:
                    walk(value)
        walk(self.doc)
        self.assertRegex(self.doc["openapi"], r"^3\.1\.\d+$")
        self.assertTrue(self.doc["info"]["title"] and self.doc["info"]["version"])
        schemes = self.doc["components"]["securitySchemes"]
        self.assertEqual(schemes["token"]["scheme"], "bearer")
        cookie = re.search(r'kSessionCookie = "([^"]+)"', source("host/access.h")).group(1)
        self.assertEqual((schemes["session"]["in"], schemes["session"]["name"]), ("cookie", cookie))
        for name, schema in self.schemas.items():
            with self.subTest(name):
                jsonschema.Draft202012Validator.check_schema(api_description.inline(schema, self.doc))


if __name__ == "__main__":
    unittest.main(verbosity=2)
