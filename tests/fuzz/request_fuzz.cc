// The host's request parsing: form decoding and ParseRequest.
//
// Input: byte 0 picks the content type; up to the first NUL byte follow the
// query fields ("&"-separated "name=value", taken as already decoded), then
// the body. Checked on every input: a refusal leaves the output untouched, an
// accepted call has its three parts (and, from fields, no parameter of their
// names), and decoding is deterministic.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "request.h"

namespace {

using quor::host::ApiCall;
using quor::host::Field;
using quor::host::RawRequest;

void Require(bool holds, const char* what) {
  if (holds) return;
  fprintf(stderr, "request_fuzz: %s\n", what);
  abort();
}

std::vector<Field> QueryFields(const std::string& text) {
  std::vector<Field> fields;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('&', pos);
    if (end == std::string::npos) end = text.size();
    const std::string piece = text.substr(pos, end - pos);
    const size_t eq = piece.find('=');
    if (eq == std::string::npos) {
      fields.emplace_back(piece, "");
    } else {
      fields.emplace_back(piece.substr(0, eq), piece.substr(eq + 1));
    }
    pos = end + 1;
  }
  return fields;
}

const Field kSentinel{"sentinel", "untouched"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const kTypes[] = {
      "", "application/x-www-form-urlencoded", "application/json",
      "application/x-www-form-urlencoded; charset=UTF-8", "application/json; charset=utf-8",
      "text/plain", "multipart/form-data; boundary=x"};
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t split = rest.find('\0');
  RawRequest raw;
  raw.contentType = kTypes[data[0] % (sizeof(kTypes) / sizeof(kTypes[0]))];
  // The server passes the query as sent; the command line passes fields.
  if (data[0] & 0x80)
    raw.query = rest.substr(0, split);
  else
    raw.queryFields = QueryFields(rest.substr(0, split));
  if (split != std::string::npos) raw.body = rest.substr(split + 1);

  std::vector<Field> form{kSentinel};
  if (!quor::host::DecodeForm(raw.body, &form)) {
    Require(form.size() == 1 && form[0] == kSentinel, "refused form touched its output");
  } else {
    for (const Field& f : form) Require(!f.first.empty(), "form field without a name");
  }

  ApiCall call;
  call.api = "untouched";
  call.version = -7;
  std::string why;
  const quor::host::HostCode code = quor::host::ParseRequest(raw, &call, &why);
  Require(code == quor::host::kHostOk || !why.empty(), "refused without a reason");
  if (code == quor::host::kHostOk) {
    Require(!call.api.empty() && !call.method.empty(), "accepted call lacks api or method");
    Require(call.version >= 0, "accepted call with a negative version");
    // In query and form fields these names are the call's parts; a JSON
    // body's "params" object may carry parameters of the same names.
    if (raw.contentType.rfind("application/json", 0) != 0) {
      for (const char* part : {"api", "version", "method"}) {
        Require(call.params.count(part) == 0, "call part kept as a parameter");
      }
    }
    ApiCall again;
    Require(quor::host::ParseRequest(raw, &again) == code && again.api == call.api &&
                again.version == call.version && again.method == call.method &&
                again.params == call.params,
            "parsing is not deterministic");
  } else {
    Require(code == quor::host::kHostBadRequest || code == quor::host::kHostUnsupported,
            "refusal with an unexpected code");
    Require(call.api == "untouched" && call.version == -7 && call.method.empty() &&
                call.params.empty(),
            "refused request touched the call");
  }
  return 0;
}
