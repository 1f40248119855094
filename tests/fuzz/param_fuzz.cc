// The host's parameter conversion: IsJsonText, ParseJson and ParamValue.
//
// Checked on every input: ParseJson accepts only what IsJsonText accepts and
// leaves its output untouched when it refuses; what it parses writes back to
// a text that parses to the same value (for UTF-8 input: the writer replaces
// bytes that are not UTF-8, on purpose); ParamValue is the parsed value or the
// text itself as a string; the host's writer gives JsonCpp's writer's bytes
// for it, whatever bytes it holds.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <json/writer.h>

#include "dispatch.h"
#include "request.h"

namespace {

void Require(bool holds, const char* what) {
  if (holds) return;
  fprintf(stderr, "param_fuzz: %s\n", what);
  abort();
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsUtf8(const std::string& text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned c = *p++;
    if (c < 0x80) continue;
    int more;
    unsigned cp;
    unsigned min;
    if ((c & 0xE0) == 0xC0) {
      more = 1, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      more = 2, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      more = 3, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (end - p < more) return false;
    for (int i = 0; i < more; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    p += more;
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const bool isJson = quor::host::IsJsonText(text);
  Json::Value parsed("untouched");
  const bool ok = quor::host::ParseJson(text, &parsed);
  const Json::Value value = quor::host::ParamValue(text);
  static const Json::StreamWriterBuilder builder = [] {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    return b;
  }();
  Require(quor::host::WriteJson(value) == Json::writeString(builder, value), "written otherwise than JsonCpp writes");
  if (!ok) {
    Require(parsed == Json::Value("untouched"), "refused text touched the output");
    Require(value.isString() && value.asString() == text, "unparsed value is not the text");
    return 0;
  }
  Require(isJson, "ParseJson took a text IsJsonText refuses");
  Require(value == parsed, "ParamValue differs from the parsed value");
  if (!IsUtf8(text)) return 0;
  const std::string written = quor::host::WriteJson(parsed);
  Json::Value back;
  Require(quor::host::ParseJson(written, &back), "written value does not parse");
  Require(back == parsed, "value changed through writing and parsing");
  return 0;
}
