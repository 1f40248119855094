"""The web API's description (web/openapi.json, OpenAPI 3.1) as a check on
real answers: Description.check() fails when an answer is not one the
description gives for its request, its HTTP status, content, headers, codes
and, for a method of the API, its data. The end-to-end tests hold every
answer they receive against it, so that the description cannot drift from
what the host and the module answer.

Needs jsonschema (python3-jsonschema) for the Draft 2020-12 schemas."""
import copy
import json
import os
import urllib.parse

import jsonschema

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PATH = os.path.join(TOP, "web", "openapi.json")
ENTRY = "/webapi/entry.cgi"


def load(path=PATH):
    with open(path) as f:
        return json.load(f)


def pointer(doc, ref):
    """The object a local $ref ("#/a/b") names."""
    if not ref.startswith("#/"):
        raise ValueError("only local references: " + ref)
    node = doc
    for part in ref[2:].split("/"):
        node = node[part.replace("~1", "/").replace("~0", "~")]
    return node


def inline(node, doc):
    """`node` with every local $ref replaced by what it names; a $ref with
    other keywords beside it applies both (allOf), as in JSON Schema 2020-12."""
    if isinstance(node, list):
        return [inline(n, doc) for n in node]
    if not isinstance(node, dict):
        return node
    if "$ref" in node:
        target = inline(copy.deepcopy(pointer(doc, node["$ref"])), doc)
        rest = {k: inline(v, doc) for k, v in node.items() if k != "$ref"}
        return {"allOf": [target, rest]} if rest else target
    return {k: inline(v, doc) for k, v in node.items()}


def json_or_text(value):
    """A query or form value as the host takes it: JSON where the whole text
    is one JSON value, the text itself otherwise."""
    try:
        return json.loads(value)
    except ValueError:
        return value


def call_of(target, body, headers):
    """(api, version, method, params) of a request, as the host reads them;
    None for what it lacks."""
    fields = urllib.parse.parse_qsl(urllib.parse.urlsplit(target).query, keep_blank_values=True)
    params = {}
    kind = {k.lower(): v for k, v in (headers or {}).items()}.get("content-type", "").split(";")[0].strip()
    if isinstance(body, bytes):
        body = body.decode("utf-8", "replace")
    if body and kind == "application/json":
        try:
            call = json.loads(body)
        except ValueError:
            call = None
        if not isinstance(call, dict):
            return None, None, None, {}
        params = call.get("params") if isinstance(call.get("params"), dict) else {}
        return call.get("api"), call.get("version"), call.get("method"), params
    if body and kind == "application/x-www-form-urlencoded":
        fields += urllib.parse.parse_qsl(body, keep_blank_values=True)
    named = {}
    for name, value in fields:
        if name in ("api", "version", "method"):
            named[name] = value
        else:
            params[name] = json_or_text(value)
    version = named.get("version")
    return named.get("api"), int(version) if version and version.isdigit() else version, named.get("method"), params


class Mismatch(AssertionError):
    pass


class Description:
    def __init__(self, path=PATH):
        self.doc = load(path)
        self.api = self.doc["x-api"]

    def schema(self, node):
        return inline(node, self.doc)

    def validate(self, value, schema, what):
        validator = jsonschema.Draft202012Validator(self.schema(schema))
        errors = list(validator.iter_errors(value))
        if errors:
            # The deepest of the failures, also inside oneOf's branches, says
            # most: which member has which fault. At one depth, a branch's
            # own rule says more than the constant that tells branches apart.
            leaves = []
            while errors:
                error = errors.pop(0)
                (errors.extend if error.context else leaves.append)(error.context or error)
            best = max(leaves, key=lambda e: (len(e.absolute_path), e.validator != "const"))
            raise Mismatch("%s is not as the description says: %s at %s\n%s"
                           % (what, best.message, "/".join(map(str, best.absolute_path)) or "the top",
                              json.dumps(value)[:2000]))

    def operation(self, http_method, target):
        path = urllib.parse.urlsplit(target).path
        item = self.doc["paths"].get(path) or self.doc["paths"]["/{file}"]
        operation = item.get(http_method.lower())
        if operation is None:
            raise Mismatch("the description has no %s %s" % (http_method, path))
        return path, operation

    def check(self, http_method, target, status, response_headers, text, body=None, request_headers=None):
        """Fails (Mismatch) unless the answer `status`, `response_headers` (a
        list of pairs or a dict) and `text` is one the description gives for
        the request `http_method` `target` with `body` and `request_headers`.
        Returns the parsed answer when it is JSON, else None."""
        path, operation = self.operation(http_method, target)
        what = "the answer %d to %s %s" % (status, http_method, path)
        response = operation["responses"].get(str(status)) or operation["responses"].get("default")
        if response is None:
            raise Mismatch("%s: the description gives no HTTP status %d there" % (what, status))
        response = self.schema(response)
        headers = {k.lower(): v for k, v in (response_headers.items() if isinstance(response_headers, dict)
                                            else response_headers)}
        for name, header in response.get("headers", {}).items():
            value = headers.get(name.lower())
            if value is None:
                if header.get("required"):
                    raise Mismatch("%s lacks the header %s" % (what, name))
                continue
            schema = header["schema"]
            self.validate(int(value) if schema.get("type") == "integer" and value.isdigit() else value, schema,
                          "%s, its header %s" % (what, name))
        content = response.get("content")
        if not content:
            return None
        kind = headers.get("content-type", "").split(";")[0].strip()
        media = content.get(kind) or content.get("*/*")
        if not kind:
            # The HTTP layer's own answers come without a content type.
            media = next((m for k, m in content.items() if k != "application/json"), None)
        if media is None:
            raise Mismatch("%s has the content type '%s'; the description gives %s" % (what, kind, sorted(content)))
        if kind != "application/json":
            return None
        try:
            answer = json.loads(text)
        except ValueError:
            raise Mismatch("%s is no JSON: %r" % (what, text[:200]))
        if path == "/openapi.json":
            if answer != self.doc:
                raise Mismatch("%s is not this description" % what)
            return answer
        self.validate(answer, media["schema"], what)
        if path == ENTRY and status == 200:
            self.check_method(call_of(target, body, request_headers), answer, what)
        return answer

    def check_method(self, call, answer, what):
        """What a method of the API answered: its data, its codes, and the
        parameters it took when it succeeded."""
        api, version, method, params = call
        if api != self.api["api"] or version != self.api["version"] or method not in self.api["methods"]:
            return
        described = self.api["methods"][method]
        if "data" in answer:
            self.validate(answer["data"], described["data"], "%s, the data of %s" % (what, method))
        if answer["success"]:
            self.validate(params, described["params"], "the parameters %s took" % method)
            return
        codes = [answer["error"]["code"]] + [e["code"] for e in answer["error"]["errors"]]
        foreign = sorted(set(codes) - set(described["codes"]))
        if foreign:
            raise Mismatch("%s: %s answered %s, which the description does not give it (%s)"
                           % (what, method, foreign, described["codes"]))


def check_raw(description, http_method, target, raw):
    """Holds a raw HTTP answer (status line, headers, body) against the
    description; an empty one (the connection closed or held) passes."""
    if not raw:
        return None
    head, _, text = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = [tuple(part.strip() for part in line.split(":", 1)) for line in lines[1:] if ":" in line]
    return description.check(http_method, target, status, headers, text.decode("utf-8", "replace"))
