# -*- coding: utf-8 -*-
# Copyright: the quor-webapi authors
# GNU General Public License v3.0+ (see https://www.gnu.org/licenses/gpl-3.0.txt)
"""The appliance's web API as the modules speak it: one JSON call per
connection to /webapi/entry.cgi, over HTTPS with the certificate checked
before the token leaves, the envelope read, and a busy answer (503 with
Retry-After) tried again within a bound. Python standard library only."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import hashlib
import hmac
import http.client
import ipaddress
import json
import re
import socket
import ssl
import time

API = "QUOR.Core.Network"
VERSION = 1
ENTRY = "/webapi/entry.cgi"

# Host and module codes the modules read; the API description lists them all.
CODE_UNAUTHORIZED = 119
CODE_BUSY = 120
CODE_THROTTLED = 121
CODE_READ_ONLY = 123
CODE_FAILED = 4300
CODE_BAD_VALUE = 4302
CODE_DNS_UNREACHABLE = 4304
CODE_NO_INTERNET = 4305

# The most one busy answer makes us wait, whatever its Retry-After says.
MAX_RETRY_AFTER = 30

# The settings `set` takes, in the order the appliance reads them.
SETTINGS = ("server_name", "dns_primary", "dns_secondary", "dns_manual", "arp_ignore", "multi_gateway")
NAME_SERVERS = ("dns_primary", "dns_secondary")


def connection_options():
    """The options every module of the collection takes to reach an appliance
    (documented once, in the doc fragment `quor.appliance.connection`)."""
    return dict(
        host=dict(type="str", required=True),
        port=dict(type="int", default=443),
        token=dict(type="str", no_log=True),
        fingerprint=dict(type="str"),
        ca_file=dict(type="path"),
        insecure_plain_http=dict(type="bool", default=False),
        timeout=dict(type="float", default=30),
        busy_retries=dict(type="int", default=5),
    )


CONNECTION_MUTUALLY_EXCLUSIVE = [
    ("fingerprint", "ca_file"),
    ("fingerprint", "insecure_plain_http"),
    ("ca_file", "insecure_plain_http"),
]


class ApplianceError(Exception):
    """A call that did not give an answer the module can use. `answer` is the
    envelope when there was one; `sent` says whether the call may have run
    on the appliance (a change may then have been made)."""

    def __init__(self, msg, answer=None, status=None, sent=False):
        super(ApplianceError, self).__init__(msg)
        self.msg = msg
        self.answer = answer
        self.status = status
        self.sent = sent


class FingerprintMismatch(ApplianceError):
    pass


def normalize_fingerprint(text):
    """The 64 lower-case hex digits of a SHA-256 fingerprint written as
    `quor-webapi fingerprint` prints it (AB:CD:...), with or without colons;
    None when it is no such fingerprint."""
    digits = re.sub(r"[\s:]", "", text or "").lower()
    return digits if re.match(r"^[0-9a-f]{64}$", digits) else None


def colon_hex(digits):
    return ":".join(digits[i:i + 2] for i in range(0, len(digits), 2)).upper()


class _PinnedHTTPSConnection(http.client.HTTPSConnection):
    """HTTPS whose certificate must have the pinned SHA-256 fingerprint. The
    check comes right after the handshake, inside connect(): nothing of the
    request, the token least of all, is written before it passed."""

    def __init__(self, host, port, fingerprint, timeout, context):
        http.client.HTTPSConnection.__init__(self, host, port, timeout=timeout, context=context)
        self._pinned = fingerprint

    def connect(self):
        http.client.HTTPSConnection.connect(self)
        der = self.sock.getpeercert(binary_form=True)
        seen = hashlib.sha256(der or b"").hexdigest()
        if not hmac.compare_digest(seen, self._pinned):
            self.sock.close()
            self.sock = None
            raise FingerprintMismatch(
                "the certificate of %s:%s has the SHA-256 fingerprint %s, not the pinned %s: refused before "
                "sending anything (compare with 'quor-webapi fingerprint' on the appliance)"
                % (self.host, self.port, colon_hex(seen), colon_hex(self._pinned)))


def _tls_context(params):
    if params.get("fingerprint"):
        # The fingerprint stands for the chain and the name: a certificate
        # the appliance made for itself is known by it alone.
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
    else:
        context = ssl.create_default_context(cafile=params.get("ca_file"))
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    return context


class WebApi:
    """Calls of the API on one appliance. `params` are the module's
    parameters (connection_options()); `sleep` waits between tries."""

    def __init__(self, params, sleep=time.sleep):
        self.params = params
        self.sleep = sleep
        self.fingerprint = None
        if params.get("fingerprint"):
            self.fingerprint = normalize_fingerprint(params["fingerprint"])
            if self.fingerprint is None:
                raise ApplianceError("fingerprint: '%s' is no SHA-256 fingerprint (32 bytes in hex, as "
                                     "'quor-webapi fingerprint' prints them)" % params["fingerprint"])
        self.scheme = "http" if params.get("insecure_plain_http") else "https"
        self.context = None if self.scheme == "http" else _tls_context(params)
        host = params["host"]
        self.where = "%s://%s:%d" % (self.scheme, "[%s]" % host if ":" in host else host, params["port"])

    def _connection(self):
        host, port, timeout = self.params["host"], self.params["port"], self.params["timeout"]
        if self.scheme == "http":
            return http.client.HTTPConnection(host, port, timeout=timeout)
        if self.fingerprint:
            return _PinnedHTTPSConnection(host, port, self.fingerprint, timeout, self.context)
        return http.client.HTTPSConnection(host, port, timeout=timeout, context=self.context)

    def _exchange(self, body):
        """(HTTP status, headers, text) of one POST."""
        headers = {"Content-Type": "application/json", "Accept": "application/json"}
        if self.params.get("token"):
            headers["Authorization"] = "Bearer " + self.params["token"]
        conn = self._connection()
        sent = False
        try:
            conn.connect()
            sent = True
            conn.request("POST", ENTRY, body=body, headers=headers)
            response = conn.getresponse()
            return response.status, response, response.read().decode("utf-8", "replace")
        except FingerprintMismatch:
            raise
        except ssl.SSLError as e:
            raise ApplianceError("TLS with %s failed: %s" % (self.where, e), sent=sent)
        except (socket.timeout, TimeoutError):
            if sent:
                raise ApplianceError("no answer from %s within %s s" % (self.where, self.params["timeout"]),
                                     sent=True)
            raise ApplianceError("cannot reach %s: no connection within %s s" % (self.where, self.params["timeout"]))
        except (OSError, http.client.HTTPException) as e:
            raise ApplianceError("cannot reach %s: %s" % (self.where, e) if not sent
                                 else "no answer from %s: %s" % (self.where, e), sent=sent)
        finally:
            conn.close()

    def call(self, method, params=None):
        """The envelope the appliance answered to `method` with `params`
        (sent as JSON, so that types are kept). An envelope with an error is
        returned as it is; no envelope, or a refusal of the request itself
        (HTTP status other than 200 and 500), raises ApplianceError."""
        body = json.dumps({"api": API, "version": VERSION, "method": method, "params": params or {}})
        tries = 0
        while True:
            status, response, text = self._exchange(body)
            answer = _envelope(text)
            if status == 503 and tries < self.params["busy_retries"]:
                tries += 1
                self.sleep(_retry_after(response.getheader("Retry-After")))
                continue
            if answer is None:
                raise ApplianceError("%s answered HTTP %d without an envelope: %s" % (self.where, status, text[:200]),
                                     status=status, sent=True)
            if status in (200, 500):
                return answer
            # Refused before it was dispatched: nothing ran.
            raise ApplianceError(_refusal(self.where, status, answer, tries, response), answer=answer,
                                 status=status)


def _envelope(text):
    try:
        answer = json.loads(text)
    except ValueError:
        return None
    return answer if isinstance(answer, dict) and isinstance(answer.get("success"), bool) else None


def _retry_after(value):
    """Seconds to wait for a Retry-After header: its whole seconds, within
    0 and MAX_RETRY_AFTER; 1 when it has none we can read."""
    try:
        return min(max(int(value), 0), MAX_RETRY_AFTER)
    except (TypeError, ValueError):
        return 1


def error_code(answer):
    error = answer.get("error") if isinstance(answer, dict) else None
    return error.get("code") if isinstance(error, dict) else None


def error_codes(answer):
    error = answer.get("error") if isinstance(answer, dict) else None
    errors = error.get("errors", []) if isinstance(error, dict) else []
    return [e.get("code") for e in errors if isinstance(e, dict)]


def _refusal(where, status, answer, tries, response):
    code = error_code(answer)
    if code == CODE_UNAUTHORIZED:
        return "%s refused the token (HTTP 401, code 119): give the appliance's token" % where
    if code == CODE_THROTTLED:
        return ("%s refuses tokens from this address for %s s after too many wrong ones (HTTP 429, code 121)"
                % (where, response.getheader("Retry-After")))
    if code == CODE_BUSY:
        return "%s stayed busy (HTTP 503, code 120) after %d tries again" % (where, tries)
    if code == CODE_READ_ONLY:
        return ("%s refused the change (HTTP 403, code 123): the token is read-only; give a read-write one"
                % where)
    return "%s refused the request: HTTP %d, code %s: %s" % (where, status, code, json.dumps(answer))


def get_settings(api):
    """The answer of `get` (every member), or ApplianceError with the answer
    when it holds an error."""
    answer = api.call("get")
    if not answer["success"]:
        raise ApplianceError("get on %s answered code %s: %s" % (api.where, error_code(answer), json.dumps(answer)),
                             answer=answer)
    return answer["data"]


def settings_of(data):
    """The six settings `set` takes, as `get` shows them."""
    return dict((name, data[name]) for name in SETTINGS)


def same_setting(name, have, want):
    """Whether a setting already has the wanted value: exact for the host
    name (letter case counts) and the switches, by address for the name
    servers (2001:DB8::53 is 2001:db8::53)."""
    if name in NAME_SERVERS and have and want:
        try:
            return ipaddress.ip_address(have) == ipaddress.ip_address(want)
        except ValueError:
            pass
    return have == want
