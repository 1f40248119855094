#include "request.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <memory>
#include <optional>

#include <json/reader.h>

#include "net_text.h"

namespace quor::host {

namespace {

// Deep enough for any real parameter, shallow enough that neither our
// recursion nor JsonCpp's (limit 1000) can run out of stack.
constexpr int kMaxJsonDepth = 256;

class JsonScanner {
 public:
  explicit JsonScanner(const std::string& text)
      : p_(text.data()), end_(text.data() + text.size()) {}

  bool Text() {
    SkipSpace();
    if (!Value(0)) return false;
    SkipSpace();
    return p_ == end_;
  }

 private:
  bool AtEnd() const { return p_ == end_; }
  char Peek() const { return *p_; }

  void SkipSpace() {
    while (!AtEnd() && (Peek() == ' ' || Peek() == '\t' || Peek() == '\n' || Peek() == '\r')) ++p_;
  }

  bool Eat(char c) {
    if (AtEnd() || Peek() != c) return false;
    ++p_;
    return true;
  }

  bool Literal(const char* word) {
    for (; *word; ++word)
      if (!Eat(*word)) return false;
    return true;
  }

  bool Digits() {
    const char* start = p_;
    while (!AtEnd() && std::isdigit(static_cast<unsigned char>(Peek()))) ++p_;
    return p_ != start;
  }

  bool Number() {
    Eat('-');
    if (Eat('0')) {
      // A leading zero stands alone.
    } else if (AtEnd() || Peek() < '1' || Peek() > '9' || !Digits()) {
      return false;
    }
    if (Eat('.') && !Digits()) return false;
    if (Eat('e') || Eat('E')) {
      if (!Eat('+')) Eat('-');
      if (!Digits()) return false;
    }
    return true;
  }

  static bool IsHighSurrogate(unsigned unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
  static bool IsLowSurrogate(unsigned unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

  // The four hex digits of a Unicode escape.
  bool HexUnit(unsigned* unit) {
    *unit = 0;
    for (int i = 0; i < 4; ++i) {
      if (AtEnd() || !std::isxdigit(static_cast<unsigned char>(Peek()))) return false;
      const char c = *p_++;
      *unit = *unit * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return true;
  }

  // The bytes after a UTF-8 lead byte `lead` (0x80 or above): the shortest
  // form of a scalar value only, as RFC 3629 allows, so no overlong form, no
  // surrogate, nothing past U+10FFFF, no stray or missing continuation byte.
  bool Utf8Tail(unsigned char lead) {
    int more;
    unsigned char low = 0x80, high = 0xBF;  // the range of the first continuation byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      more = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      more = 2;
      if (lead == 0xE0) low = 0xA0;   // below: overlong
      if (lead == 0xED) high = 0x9F;  // above: a surrogate
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      more = 3;
      if (lead == 0xF0) low = 0x90;   // below: overlong
      if (lead == 0xF4) high = 0x8F;  // above: past U+10FFFF
    } else {
      return false;  // a continuation byte, an overlong lead, or no lead at all
    }
    for (int i = 0; i < more; ++i, low = 0x80, high = 0xBF) {
      if (AtEnd()) return false;
      const unsigned char c = static_cast<unsigned char>(*p_++);
      if (c < low || c > high) return false;
    }
    return true;
  }

  bool String() {
    if (!Eat('"')) return false;
    while (!AtEnd()) {
      const unsigned char c = static_cast<unsigned char>(*p_++);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c >= 0x80) {
        if (!Utf8Tail(c)) return false;
        continue;
      }
      if (c != '\\') continue;
      if (AtEnd()) return false;
      const char e = *p_++;
      if (e == 'u') {
        // A surrogate escape that is not half of a pair names no character,
        // and would decode to bytes that are not UTF-8.
        unsigned unit;
        if (!HexUnit(&unit) || IsLowSurrogate(unit)) return false;
        if (IsHighSurrogate(unit) && !(Eat('\\') && Eat('u') && HexUnit(&unit) && IsLowSurrogate(unit)))
          return false;
      } else if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' &&
                 e != 'r' && e != 't') {
        return false;
      }
    }
    return false;
  }

  bool Container(int depth, char close, bool object) {
    SkipSpace();
    if (Eat(close)) return true;
    for (;;) {
      SkipSpace();
      if (object) {
        if (!String()) return false;
        SkipSpace();
        if (!Eat(':')) return false;
        SkipSpace();
      }
      if (!Value(depth + 1)) return false;
      SkipSpace();
      if (Eat(close)) return true;
      if (!Eat(',')) return false;
    }
  }

  bool Value(int depth) {
    if (AtEnd() || depth >= kMaxJsonDepth) return false;
    switch (Peek()) {
      case '{': ++p_; return Container(depth, '}', true);
      case '[': ++p_; return Container(depth, ']', false);
      case '"': return String();
      case 't': return Literal("true");
      case 'f': return Literal("false");
      case 'n': return Literal("null");
      default: return Number();
    }
  }

  const char* p_;
  const char* end_;
};

Json::CharReader& Reader() {
  // A reader keeps parse state, so each serving thread has its own.
  thread_local std::unique_ptr<Json::CharReader> reader = [] {
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    builder["strictRoot"] = false;
    builder["skipBom"] = false;
    builder["rejectDupKeys"] = true;
    return std::unique_ptr<Json::CharReader>(builder.newCharReader());
  }();
  return *reader;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes "+" and "%XX"; on a bad escape returns false with the escape as
// sent (at most three characters) in *bad.
bool UrlDecode(const std::string& in, size_t begin, size_t end, std::string* out, std::string* bad) {
  std::string text;
  text.reserve(end - begin);
  for (size_t i = begin; i < end; ++i) {
    if (in[i] == '+') {
      text += ' ';
    } else if (in[i] == '%') {
      const int hi = end - i > 1 ? HexValue(in[i + 1]) : -1;
      const int lo = end - i > 2 ? HexValue(in[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        *bad = in.substr(i, std::min<size_t>(3, end - i));
        return false;
      }
      text += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      text += in[i];
    }
  }
  *out = std::move(text);
  return true;
}

std::string MediaType(const std::string& contentType) {
  std::string media = contentType.substr(0, contentType.find(';'));
  const size_t first = media.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  media = media.substr(first, media.find_last_not_of(" \t") - first + 1);
  return AsciiLower(media);
}

bool VersionFromText(const std::string& text, int32_t* version) {
  uint64_t value = 0;
  if (!ParseDecimal(text, INT32_MAX, &value)) return false;
  *version = static_cast<int32_t>(value);
  return true;
}

HostCode Refuse(HostCode code, const std::string& reason, std::string* why) {
  if (why) *why = reason;
  return code;
}

// Collects the parts of a call from all sources, refusing any name twice.
// Each step returns why it refused, or an empty text.
class CallBuilder {
 public:
  std::string AddField(const std::string& name, const std::string& text) {
    if (name == "api") return SetText(&api_, name, text);
    if (name == "method") return SetText(&method_, name, text);
    if (name == "version") {
      if (version_) return "version given twice";
      int32_t v;
      if (!VersionFromText(text, &v)) return "version is not a decimal integer from 0 to 2147483647";
      version_ = v;
      return "";
    }
    if (name.empty()) return "field without a name";
    return AddParam(name, ParamValue(text));
  }

  std::string AddJsonBody(const Json::Value& body) {
    if (!body.isObject()) return "JSON body is not an object";
    for (const std::string& name : body.getMemberNames()) {
      const Json::Value& member = body[name];
      std::string problem;
      if (name == "api" || name == "method") {
        if (!member.isString()) return name + " must be a JSON string";
        problem = SetText(name == "api" ? &api_ : &method_, name, member.asString());
      } else if (name == "version") {
        if (version_) return "version given twice";
        if (!(member.isInt() && (member.type() == Json::intValue || member.type() == Json::uintValue)) ||
            member.asInt() < 0)
          return "version is not a JSON integer from 0 to 2147483647";
        version_ = member.asInt();
      } else if (name == "params") {
        if (!member.isObject()) return "params is not a JSON object";
        for (const std::string& param : member.getMemberNames()) {
          if (param.empty()) return "parameter without a name";
          if (!(problem = AddParam(param, member[param])).empty()) return problem;
        }
      } else {
        return "unknown member '" + LogSafe(name) + "' in the JSON body";
      }
      if (!problem.empty()) return problem;
    }
    return "";
  }

  std::string Finish(ApiCall* call) {
    if (!api_ || api_->empty()) return api_ ? "api is empty" : "api missing";
    if (!version_) return "version missing";
    if (!method_ || method_->empty()) return method_ ? "method is empty" : "method missing";
    call->api = std::move(*api_);
    call->version = *version_;
    call->method = std::move(*method_);
    call->params = std::move(params_);
    return "";
  }

 private:
  static std::string SetText(std::optional<std::string>* slot, const std::string& name, const std::string& text) {
    if (*slot) return name + " given twice";
    *slot = text;
    return "";
  }

  std::string AddParam(const std::string& name, Json::Value value) {
    if (!params_.emplace(name, std::move(value)).second) return "parameter '" + LogSafe(name) + "' given twice";
    return "";
  }

  std::optional<std::string> api_;
  std::optional<int32_t> version_;
  std::optional<std::string> method_;
  std::map<std::string, Json::Value> params_;
};

// Whether every number in `value` is finite. A number past a double's
// range is refused by JsonCpp 1.9.5 and read as an infinity by 1.9.6 (which
// would write it back as 1e+9999): it is no number we can hold either way.
bool AllFinite(const Json::Value& value) {
  if (value.type() == Json::realValue) return std::isfinite(value.asDouble());
  if (value.isArray() || value.isObject()) {
    for (const Json::Value& member : value) {
      if (!AllFinite(member)) return false;
    }
  }
  return true;
}

// A form body or a query string into fields, the reason naming `where`.
std::string DecodeFields(const std::string& text, const char* where, std::vector<Field>* out) {
  std::string why;
  if (DecodeForm(text, out, &why)) return "";
  return why + " in the " + where;
}

}  // namespace

bool IsJsonText(const std::string& text) { return JsonScanner(text).Text(); }

bool ParseJson(const std::string& text, Json::Value* out) {
  if (!IsJsonText(text)) return false;
  Json::Value value;
  if (!Reader().parse(text.data(), text.data() + text.size(), &value, nullptr) || !AllFinite(value)) return false;
  *out = std::move(value);
  return true;
}

Json::Value ParamValue(const std::string& text) {
  Json::Value value;
  if (ParseJson(text, &value)) return value;
  return Json::Value(text);
}

bool DecodeForm(const std::string& body, std::vector<Field>* out, std::string* why) {
  std::vector<Field> fields;
  size_t start = 0;
  std::string bad;
  while (start <= body.size()) {
    size_t end = body.find('&', start);
    if (end == std::string::npos) end = body.size();
    if (end > start) {
      size_t eq = body.find('=', start);
      if (eq == std::string::npos || eq > end) eq = end;
      Field field;
      if (!UrlDecode(body, start, eq, &field.first, &bad) ||
          (eq < end && !UrlDecode(body, eq + 1, end, &field.second, &bad))) {
        if (why) *why = "bad %-escape '" + LogSafe(bad) + "'";
        return false;
      }
      if (field.first.empty()) {
        if (why) *why = "field without a name";
        return false;
      }
      fields.push_back(std::move(field));
    }
    start = end + 1;
  }
  *out = std::move(fields);
  return true;
}

HostCode ParseRequest(const RawRequest& raw, ApiCall* call, std::string* why) {
  CallBuilder builder;
  std::vector<Field> queryFields = raw.queryFields;
  if (!raw.query.empty()) {
    std::vector<Field> decoded;
    const std::string problem = DecodeFields(raw.query, "query string", &decoded);
    if (!problem.empty()) return Refuse(kHostBadRequest, problem, why);
    queryFields.insert(queryFields.end(), decoded.begin(), decoded.end());
  }
  for (const Field& field : queryFields) {
    const std::string problem = builder.AddField(field.first, field.second);
    if (!problem.empty()) return Refuse(kHostBadRequest, problem, why);
  }

  const std::string media = MediaType(raw.contentType);
  if (media == "application/x-www-form-urlencoded") {
    std::vector<Field> fields;
    std::string problem = DecodeFields(raw.body, "form body", &fields);
    if (!problem.empty()) return Refuse(kHostBadRequest, problem, why);
    for (const Field& field : fields)
      if (!(problem = builder.AddField(field.first, field.second)).empty())
        return Refuse(kHostBadRequest, problem, why);
  } else if (media == "application/json") {
    Json::Value body;
    if (!ParseJson(raw.body, &body)) return Refuse(kHostBadRequest, "malformed JSON body", why);
    const std::string problem = builder.AddJsonBody(body);
    if (!problem.empty()) return Refuse(kHostBadRequest, problem, why);
  } else if (!raw.body.empty()) {
    return Refuse(kHostUnsupported, "body of an unsupported content type", why);
  }

  ApiCall result;
  const std::string problem = builder.Finish(&result);
  if (!problem.empty()) return Refuse(kHostBadRequest, problem, why);
  *call = std::move(result);
  return kHostOk;
}

}  // namespace quor::host
