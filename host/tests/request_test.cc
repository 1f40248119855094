#include "request.h"

#include <gtest/gtest.h>

#include "json_util.h"

namespace quor::host {
namespace {

using test::J;


struct ParamCase {
  std::string text;
  Json::Value expected;
};

TEST(ParamValueTest, TakesJsonWhereItParsesFullyAndTextOtherwise) {
  const std::string deep(300, '['), deepEnd(300, ']');
  const std::string nested(200, '['), nestedEnd(200, ']');
  const std::vector<ParamCase> cases = {
      {"true", true},
      {"false", false},
      {"1", 1},
      {"-3", -3},
      {"0", 0},
      {"1.5", 1.5},
      {"-0.5e2", -50.0},
      {"\"x\"", "x"},
      {"null", Json::Value()},
      {" 1 ", 1},
      {"{\"a\":1}", J("{\"a\":1}")},
      {"[1,\"b\"]", J("[1,\"b\"]")},
      {nested + nestedEnd, J(nested + nestedEnd)},
      {R"("\u00e9")", "\xC3\xA9"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
      {R"(["\udbff\udfff"])", [] {
         Json::Value list(Json::arrayValue);
         list.append("\xF4\x8F\xBF\xBF");
         return list;
       }()},
      // Not JSON, or not JSON as written by RFC 8259: kept as text.
      {"1.2.3.4", "1.2.3.4"},
      {"192.0.2.53", "192.0.2.53"},
      {"yes", "yes"},
      {"", ""},
      {"tru", "tru"},
      {"True", "True"},
      {"01", "01"},
      {"-", "-"},
      {"+1", "+1"},
      {"1.", "1."},
      {".5", ".5"},
      {"1e400", "1e400"},
      {"[1, -1e400]", "[1, -1e400]"},
      {"NaN", "NaN"},
      {"'x'", "'x'"},
      {"\"a\tb\"", "\"a\tb\""},
      {"\"\\x\"", "\"\\x\""},
      {"[1,]", "[1,]"},
      {"{\"a\":1,\"a\":2}", "{\"a\":1,\"a\":2}"},
      {"1 // note", "1 // note"},
      {"true false", "true false"},
      {"\xEF\xBB\xBFtrue", "\xEF\xBB\xBFtrue"},
      {deep + deepEnd, deep + deepEnd},
      // A surrogate escape outside a high-then-low pair.
      {R"("\ude00")", R"("\ude00")"},
      {R"("\ud83d")", R"("\ud83d")"},
      {R"("a\ud83dz")", R"("a\ud83dz")"},
      {R"("\ud83d\u0041")", R"("\ud83d\u0041")"},
      {R"("\ud83d\n")", R"("\ud83d\n")"},
      {R"("\ud83d\ud83d\ude00")", R"("\ud83d\ud83d\ude00")"},
      {R"("\ud83d\ude00\ude00")", R"("\ud83d\ude00\ude00")"},
      {R"("\ude00\ud83d")", R"("\ude00\ud83d")"},
      {R"("\udfff")", R"("\udfff")"},
      {R"({"\udc00":1})", R"({"\udc00":1})"},
  };
  for (const ParamCase& c : cases) {
    const Json::Value value = ParamValue(c.text);
    EXPECT_EQ(c.expected.type(), value.type()) << "[" << c.text << "]";
    EXPECT_EQ(c.expected, value) << "[" << c.text << "]";
  }
}

TEST(IsJsonTextTest, TakesStringsOfShortestFormUtf8Only) {
  const struct {
    const char* name;
    std::string bytes;  // inside a JSON string
    bool ok;
  } cases[] = {
      {"U+0080", "\xC2\x80", true},
      {"U+00E9", "\xC3\xA9", true},
      {"U+07FF", "\xDF\xBF", true},
      {"U+0800", "\xE0\xA0\x80", true},
      {"U+20AC", "\xE2\x82\xAC", true},
      {"U+D7FF", "\xED\x9F\xBF", true},
      {"U+E000", "\xEE\x80\x80", true},
      {"U+FFFF", "\xEF\xBF\xBF", true},
      {"U+10000", "\xF0\x90\x80\x80", true},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", true},
      {"text around", "a\xC3\xA9" "b\xF0\x9F\x98\x80" "c", true},
      {"overlong U+0000", "\xC0\x80", false},
      {"overlong U+007F", "\xC1\xBF", false},
      {"overlong U+07FF", "\xE0\x9F\xBF", false},
      {"overlong U+0000 in three", "\xE0\x80\x80", false},
      {"overlong U+FFFF", "\xF0\x8F\xBF\xBF", false},
      {"surrogate U+D800", "\xED\xA0\x80", false},
      {"surrogate U+DFFF", "\xED\xBF\xBF", false},
      {"surrogate pair in six bytes", "\xED\xA0\xBD\xED\xB8\x80", false},
      {"U+110000", "\xF4\x90\x80\x80", false},
      {"lead F5", "\xF5\x80\x80\x80", false},
      {"byte FF", "\xFF", false},
      {"stray continuation", "\x80", false},
      {"stray continuation after a character", "\xC3\xA9\xA9", false},
      {"truncated two", "\xC3", false},
      {"truncated three", "\xE2\x82", false},
      {"truncated four", "\xF0\x9F\x98", false},
      {"lead before ASCII", "\xC3" "A", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.ok, IsJsonText("\"" + c.bytes + "\"")) << c.name;
    EXPECT_EQ(c.ok, IsJsonText("{\"" + c.bytes + "\":1}")) << c.name << ", as a key";
  }
  // Cut at the end of the text, inside the sequence.
  EXPECT_FALSE(IsJsonText("\"\xE2\x82"));

  // A body with them gets the answer of any malformed JSON body.
  ApiCall call;
  std::string bad, malformed;
  EXPECT_EQ(kHostBadRequest, ParseRequest({{}, "application/json",
                                           "{\"api\":\"A\",\"version\":1,\"method\":\"m\",\"params\":{\"a\":\"\xED\xA0\x80\"}}"},
                                          &call, &bad));
  EXPECT_EQ(kHostBadRequest, ParseRequest({{}, "application/json", "{\"api\":"}, &call, &malformed));
  EXPECT_EQ(malformed, bad);
}

TEST(ParseJsonTest, LeavesOutputAloneOnFailure) {
  Json::Value out("untouched");
  EXPECT_FALSE(ParseJson("01", &out));
  EXPECT_FALSE(ParseJson("{\"a\":", &out));
  EXPECT_EQ(Json::Value("untouched"), out);
}

struct FormCase {
  std::string body;
  bool ok;
  std::vector<Field> fields;
};

TEST(DecodeFormTest, SplitsAndDecodesFields) {
  const std::vector<FormCase> cases = {
      {"", true, {}},
      {"a=1&b=x+y", true, {{"a", "1"}, {"b", "x y"}}},
      {"a=%41%2b%2F", true, {{"a", "A+/"}}},
      {"a&b=", true, {{"a", ""}, {"b", ""}}},
      {"&&a=1&", true, {{"a", "1"}}},
      {"a=1=2", true, {{"a", "1=2"}}},
      {"a=%00z", true, {{"a", std::string("\0z", 2)}}},
      {"a=%4", false, {}},
      {"a=%zz", false, {}},
      {"a=1&%G0=2", false, {}},
      {"=x", false, {}},
  };
  for (const FormCase& c : cases) {
    std::vector<Field> fields = {{"sentinel", ""}};
    EXPECT_EQ(c.ok, DecodeForm(c.body, &fields)) << c.body;
    if (c.ok) {
      EXPECT_EQ(c.fields, fields) << c.body;
    } else {
      EXPECT_EQ((std::vector<Field>{{"sentinel", ""}}), fields) << c.body;
    }
  }
}

const std::vector<Field> kGetEcho = {{"api", "QUOR.Test"}, {"version", "1"}, {"method", "echo"}};

std::vector<Field> WithGetEcho(std::vector<Field> more) {
  std::vector<Field> fields = kGetEcho;
  fields.insert(fields.end(), more.begin(), more.end());
  return fields;
}

struct RequestCase {
  const char* name;
  RawRequest raw;
  HostCode code;
  std::string params;  // expected parameters as a JSON object, when accepted
};

TEST(ParseRequestTest, BuildsCallsAndRefusesMalformedOnes) {
  const std::string form = "application/x-www-form-urlencoded";
  const std::string json = "application/json";
  const std::vector<RequestCase> cases = {
      {"query fields", {WithGetEcho({{"flag", "true"}, {"text", "1.2.3.4"}, {"num", "7"}}), "", ""},
       kHostOk, R"({"flag":true,"text":"1.2.3.4","num":7})"},
      {"field without value", {WithGetEcho({{"empty", ""}}), "", ""}, kHostOk, R"({"empty":""})"},
      {"form body", {{}, form, "api=QUOR.Test&version=1&method=echo&obj=%7B%22a%22%3A1%7D&b=yes"},
       kHostOk, R"({"obj":{"a":1},"b":"yes"})"},
      {"form body, query call", {kGetEcho, "Application/X-WWW-Form-Urlencoded; charset=UTF-8", "a=1"},
       kHostOk, R"({"a":1})"},
      {"content type without body", {kGetEcho, "text/plain", ""}, kHostOk, "{}"},
      {"JSON body", {{}, json, R"({"api":"QUOR.Test","version":1,"method":"echo",)"
                               R"("params":{"flag":"true","list":[1,2]}})"},
       kHostOk, R"({"flag":"true","list":[1,2]})"},
      {"JSON body without params", {{}, json + "; charset=utf-8",
                                    R"({"api":"QUOR.Test","version":2,"method":"echo2"})"},
       kHostOk, "{}"},
      {"largest version", {{{"api", "A"}, {"version", "2147483647"}, {"method", "m"}}, "", ""},
       kHostOk, "{}"},

      {"no fields", {{}, "", ""}, kHostBadRequest, ""},
      {"no api", {{{"version", "1"}, {"method", "echo"}}, "", ""}, kHostBadRequest, ""},
      {"no version", {{{"api", "A"}, {"method", "echo"}}, "", ""}, kHostBadRequest, ""},
      {"no method", {{{"api", "A"}, {"version", "1"}}, "", ""}, kHostBadRequest, ""},
      {"empty api", {{{"api", ""}, {"version", "1"}, {"method", "m"}}, "", ""}, kHostBadRequest, ""},
      {"empty method", {{{"api", "A"}, {"version", "1"}, {"method", ""}}, "", ""}, kHostBadRequest, ""},
      {"version 1.0", {{{"api", "A"}, {"version", "1.0"}, {"method", "m"}}, "", ""}, kHostBadRequest, ""},
      {"version -1", {{{"api", "A"}, {"version", "-1"}, {"method", "m"}}, "", ""}, kHostBadRequest, ""},
      {"version +1", {{{"api", "A"}, {"version", "+1"}, {"method", "m"}}, "", ""}, kHostBadRequest, ""},
      {"version too large", {{{"api", "A"}, {"version", "2147483648"}, {"method", "m"}}, "", ""},
       kHostBadRequest, ""},
      {"api twice", {WithGetEcho({{"api", "QUOR.Other"}}), "", ""}, kHostBadRequest, ""},
      {"version twice", {WithGetEcho({{"version", "1"}}), "", ""}, kHostBadRequest, ""},
      {"parameter twice", {WithGetEcho({{"a", "1"}, {"a", "2"}}), "", ""}, kHostBadRequest, ""},
      {"parameter in query and form", {WithGetEcho({{"a", "1"}}), form, "a=2"}, kHostBadRequest, ""},
      {"nameless query field", {WithGetEcho({{"", "1"}}), "", ""}, kHostBadRequest, ""},
      {"bad form escape", {kGetEcho, form, "a=%G1"}, kHostBadRequest, ""},
      {"JSON body malformed", {{}, json, R"({"api":"QUOR.Test",)"}, kHostBadRequest, ""},
      {"JSON body empty", {kGetEcho, json, ""}, kHostBadRequest, ""},
      {"JSON body an array", {{}, json, "[1]"}, kHostBadRequest, ""},
      {"JSON body with a lone surrogate",
       {{}, json, R"({"api":"A","version":1,"method":"m","params":{"a":"\udc00"}})"}, kHostBadRequest, ""},
      {"JSON version as text", {{}, json, R"({"api":"A","version":"1","method":"m"})"}, kHostBadRequest, ""},
      {"JSON version real", {{}, json, R"({"api":"A","version":1.0,"method":"m"})"}, kHostBadRequest, ""},
      {"JSON version negative", {{}, json, R"({"api":"A","version":-1,"method":"m"})"}, kHostBadRequest, ""},
      {"JSON api not text", {{}, json, R"({"api":1,"version":1,"method":"m"})"}, kHostBadRequest, ""},
      {"JSON params not object", {{}, json, R"({"api":"A","version":1,"method":"m","params":[1]})"},
       kHostBadRequest, ""},
      {"JSON unknown member", {{}, json, R"({"api":"A","version":1,"method":"m","flag":true})"},
       kHostBadRequest, ""},
      {"JSON and query give api", {{{"api", "A"}}, json, R"({"api":"A","version":1,"method":"m"})"},
       kHostBadRequest, ""},
      {"JSON param and query param", {{{"a", "1"}}, json, R"({"api":"A","version":1,"method":"m","params":{"a":2}})"},
       kHostBadRequest, ""},
      {"plain text body", {kGetEcho, "text/plain", "a=1"}, kHostUnsupported, ""},
      {"body without type", {kGetEcho, "", "a=1"}, kHostUnsupported, ""},
      {"multipart body", {kGetEcho, "multipart/form-data; boundary=x", "--x--"}, kHostUnsupported, ""},
  };
  for (const RequestCase& c : cases) {
    ApiCall call;
    call.api = "untouched";
    std::string why;
    EXPECT_EQ(c.code, ParseRequest(c.raw, &call, &why)) << c.name << ": " << why;
    if (c.code != kHostOk) {
      EXPECT_EQ("untouched", call.api) << c.name;
      EXPECT_FALSE(why.empty()) << c.name;
      continue;
    }
    Json::Value params(Json::objectValue);
    for (const auto& [name, value] : call.params) params[name] = value;
    EXPECT_EQ(J(c.params), params) << c.name;
  }
}

TEST(ParseRequestTest, FillsApiVersionAndMethod) {
  ApiCall call;
  ASSERT_EQ(kHostOk, ParseRequest({{{"method", "m"}, {"version", "12"}, {"api", "X.Y"}}, "", ""}, &call));
  EXPECT_EQ("X.Y", call.api);
  EXPECT_EQ(12, call.version);
  EXPECT_EQ("m", call.method);
  EXPECT_TRUE(call.params.empty());
}

// The raw query string follows the form body's rule; a refusal says which
// name or escape was at fault, and never a value.
TEST(ParseRequestTest, DecodesTheQueryAsAFormAndNamesWhatItRefuses) {
  struct Case {
    std::string query, contentType, body;
    HostCode code;
    std::string why;  // or the parameters, when accepted
  };
  const std::vector<Case> cases = {
      {"api=A&version=1&method=m&a=%41+b", "", "", kHostOk, R"({"a":"A b"})"},
      {"api=A&version=1&method=m&ser%ver_name=s3cret", "", "", kHostBadRequest,
       "bad %-escape '%ve' in the query string"},
      {"api=A&version=1&method=m&a=s3cret%", "", "", kHostBadRequest, "bad %-escape '%' in the query string"},
      {"api=A&version=1&method=m", "application/x-www-form-urlencoded", "a=s3cret%zz", kHostBadRequest,
       "bad %-escape '%zz' in the form body"},
      {"api=A&version=1&method=m&dns=s3cret", "application/x-www-form-urlencoded", "dns=s3cret", kHostBadRequest,
       "parameter 'dns' given twice"},
      {"api=A&version=1&method=m&api=B", "", "", kHostBadRequest, "api given twice"},
      {"api=A&version=1&method=m&%0A%1B=1&%0A%1B=2", "", "", kHostBadRequest, "parameter '?" "?' given twice"},
      {"api=A&version=1", "application/json", R"({"method":"m","flag":1})", kHostBadRequest,
       "unknown member 'flag' in the JSON body"},
  };
  for (const Case& c : cases) {
    RawRequest raw;
    raw.query = c.query;
    raw.contentType = c.contentType;
    raw.body = c.body;
    ApiCall call;
    std::string why;
    EXPECT_EQ(c.code, ParseRequest(raw, &call, &why)) << c.query;
    if (c.code == kHostOk) {
      Json::Value params(Json::objectValue);
      for (const auto& [name, value] : call.params) params[name] = value;
      EXPECT_EQ(test::J(c.why), params) << c.query;
    } else {
      EXPECT_EQ(c.why, why) << c.query;
    }
  }
}

}  // namespace
}  // namespace quor::host
