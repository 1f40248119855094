// Turning what a client sent into one API call. Everything here is a pure
// function of its inputs, so fuzzers and tests can drive it without a server.
#ifndef QUOR_HOST_REQUEST_H
#define QUOR_HOST_REQUEST_H

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

#include "host_code.h"

namespace quor::host {

/// A name and its value text, in the order the client sent them.
using Field = std::pair<std::string, std::string>;

/// What arrived over HTTP (or on the command line), undecoded.
struct RawRequest {
  std::vector<Field> queryFields;  ///< already decoded (the command line's)
  std::string contentType;         ///< the Content-Type header, or empty
  std::string body;                ///< the request body, or empty
  std::string query = {};          ///< the query string as sent, decoded as a form body is
};

/// One request for a handler: where it goes and its parameters.
struct ApiCall {
  std::string api;
  int32_t version = 0;
  std::string method;
  std::map<std::string, Json::Value> params;
};

/// True when `text` is one JSON value as RFC 8259 writes it, surrounded by
/// optional white space: no leading zeros, no lone "-", no "+1" or "1.", no
/// raw control characters in strings, no comments, nesting at most 256 deep,
/// and no escape of an unpaired UTF-16 surrogate: "\ud83d\ude00" is one
/// character, "\ude00" or "\ud83d" alone is refused. Raw bytes of strings
/// must be UTF-8 in its shortest form (RFC 3629): overlong forms, encoded
/// surrogates, code points past U+10FFFF, stray continuation bytes and
/// truncated sequences are refused.
bool IsJsonText(const std::string& text);

/// Parses `text` when IsJsonText holds and the value is representable (a
/// number out of double range is not). Returns false and leaves *out
/// untouched otherwise. Duplicate object keys fail.
bool ParseJson(const std::string& text, Json::Value* out);

/// A parameter's value: the JSON value `text` spells when ParseJson takes it
/// ("true", "1", "\"x\"", "{\"a\":1}"), else `text` itself as a JSON string
/// ("1.2.3.4", "yes", "", "01").
Json::Value ParamValue(const std::string& text);

/// Splits an application/x-www-form-urlencoded body (or a query string, by
/// the same rule) into fields, decoding "+" and "%XX". Empty pieces
/// ("a=1&&b=2") are skipped; a piece without "=" is a name with an empty
/// value. Returns false, leaving *out untouched, on a bad "%" escape or an
/// empty name, with the reason in *why when given (the bad escape shown).
bool DecodeForm(const std::string& body, std::vector<Field>* out, std::string* why = nullptr);

/// Builds the call from a raw request. Fields come from the query and, by
/// content type, from the body: a form body adds fields, a JSON body (an
/// object with "api", "version", "method" and an optional "params" object)
/// adds the call's parts and its parameters. "api", "version" and "method"
/// must each be given exactly once, non-empty; the version is a decimal
/// integer from 0 to 2^31-1 (a JSON integer in a JSON body). Every other
/// field is a parameter whose value text goes through ParamValue; a name
/// given twice is refused.
///
/// Returns kHostOk and fills *call, or kHostBadRequest (malformed) or
/// kHostUnsupported (a body of another content type), leaving *call untouched
/// and, when `why` is given, a short reason there: the name given twice or the
/// bad escape (through LogSafe), never a parameter's value.
HostCode ParseRequest(const RawRequest& raw, ApiCall* call, std::string* why = nullptr);

}  // namespace quor::host

#endif  // QUOR_HOST_REQUEST_H
