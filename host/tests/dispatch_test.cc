/*
 * Runs API calls through a dispatcher and compares the whole answer, from the JSON envelope to the
 * HTTP status, with what a client should get. Calls are looked up by API name, version and method
 * in rows that come either from an inline table or from shared objects loaded out of a folder. The
 * rest pins what feeds and follows that lookup: which table rows count, which folders are refused,
 * and that the envelope is serialized byte for byte as JsonCpp would do it.
 */
#include "dispatch.h"

#include <gtest/gtest.h>

#include "json_util.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <vector>

#include <json/writer.h>

#include "test_modules.h"
#include "temp_dir.h"

namespace quor::host {
namespace {

using test::J;

using test::TestDispatcher;


struct DispatchCase {
  std::string api;
  int32_t version;
  std::string method;
  std::string params;    // JSON object
  std::string envelope;  // the whole expected answer
  // Zero on success, otherwise the code of the first error in the envelope: with 4300 and 4301
  // both listed, 4300 is expected here.
  int code;
  // True for the codes 102 to 106 in the cases below, false for codes such as 4300 that a handler
  // reports itself.
  bool hostError;
  // 500 goes with codes 105 and 106 only. A failed lookup or an error reported by the handler
  // still travels with 200, so a client has to read the envelope to notice it.
  unsigned httpStatus;
};

TEST(DispatchTest, AnswersEveryOutcomeWithItsEnvelope) {
  const std::vector<DispatchCase> cases = {
      {"QUOR.Test", 1, "echo", R"({"a":true,"text":"1.2.3.4","obj":{"k":[1]},"ignored":1})",
       R"({"success":true,"data":{"a":true,"text":"1.2.3.4","obj":{"k":[1]}}})", 0, false, 200},
      {"QUOR.Test", 1, "echo", "{}", R"({"success":true,"data":{}})", 0, false, 200},
      {"QUOR.Test", 1, "default", "{}", R"({"success":true,"data":"fallback"})", 0, false, 200},
      {"QUOR.Test", 2, "echo2", "{}", R"({"success":true,"data":2})", 0, false, 200},
      {"QUOR.Dup", 1, "hello", "{}", R"({"success":true,"data":"hello"})", 0, false, 200},
      // An error is never hidden by a later success.
      {"QUOR.Test", 1, "fail_then_ok", "{}",
       R"({"success":false,"data":{"done":true},"error":{"code":4302,"errors":[{"code":4302}]}})",
       4302, false, 200},
      {"QUOR.Test", 1, "two_errors", "{}",
       R"({"success":false,"error":{"code":4300,"errors":[{"code":4300},{"code":4301,"data":{"why":"list"}}]}})",
       4300, false, 200},
      {"QUOR.Test", 1, "ok_then_error", "{}",
       R"({"success":false,"data":"last","error":{"code":4305,"errors":[{"code":4305}]}})", 4305, false, 200},
      {"QUOR.Test", 1, "typed", R"({"server_name":"nas","dns_manual":false})",
       R"({"success":true,"data":{"server_name":"nas","dns_manual":false}})", 0, false, 200},
      // Wrong parameter types make JsonCpp throw inside the handler.
      {"QUOR.Test", 1, "typed", R"({"server_name":{"a":1},"dns_manual":false})",
       R"({"success":false,"error":{"code":106,"errors":[{"code":106}]}})", 106, true, 500},
      {"QUOR.Test", 1, "typed", R"({"server_name":"nas","dns_manual":"yes"})",
       R"({"success":false,"error":{"code":106,"errors":[{"code":106}]}})", 106, true, 500},
      {"QUOR.Test", 1, "throw_other", "{}",
       R"({"success":false,"error":{"code":106,"errors":[{"code":106}]}})", 106, true, 500},
      {"QUOR.Test", 1, "silent", "{}",
       R"({"success":false,"error":{"code":105,"errors":[{"code":105}]}})", 105, true, 500},
      {"QUOR.Nope", 1, "echo", "{}",
       R"({"success":false,"error":{"code":102,"errors":[{"code":102}]}})", 102, true, 200},
      {"QUOR.Test", 3, "echo", "{}",
       R"({"success":false,"error":{"code":104,"errors":[{"code":104}]}})", 104, true, 200},
      {"QUOR.Test", 1, "nope", "{}",
       R"({"success":false,"error":{"code":103,"errors":[{"code":103}]}})", 103, true, 200},
      // Exact version match: v2 exists but has no "echo".
      {"QUOR.Test", 2, "echo", "{}",
       R"({"success":false,"error":{"code":103,"errors":[{"code":103}]}})", 103, true, 200},
      // The second module's row with a null handler was skipped.
      {"QUOR.Test", 1, "broken", "{}",
       R"({"success":false,"error":{"code":103,"errors":[{"code":103}]}})", 103, true, 200},
  };
  const Dispatcher& dispatcher = TestDispatcher();
  for (const DispatchCase& c : cases) {
    ApiCall call;
    call.api = c.api;
    call.version = c.version;
    call.method = c.method;
    const Json::Value params = J(c.params);
    // Each member of the JSON object becomes one named parameter; "{}" leaves the call without
    // any.
    for (const std::string& name : params.getMemberNames()) call.params[name] = params[name];

    const Outcome outcome = dispatcher.Dispatch(call);
    const std::string what = c.api + "/" + std::to_string(c.version) + "/" + c.method + " " + c.params;
    // Both sides are compared as parsed values, so member order and spacing do not matter, but a
    // missing or additional member fails: an envelope with "data":null is not equal to one without
    // "data".
    EXPECT_EQ(J(c.envelope), outcome.envelope) << what << " got " << WriteJson(outcome.envelope);
    EXPECT_EQ(c.code, outcome.code) << what;
    EXPECT_EQ(c.hostError, outcome.hostError) << what;
    EXPECT_EQ(c.httpStatus, outcome.httpStatus) << what;
  }
}

// Answers 1 where Other answers 2, so the data in an envelope tells which row of a table was
// called.
void Answer(QUOR::APIRequest*, QUOR::APIResponse* response) { response->SetSuccess(Json::Value(1)); }
void Other(QUOR::APIRequest*, QUOR::APIResponse* response) { response->SetSuccess(Json::Value(2)); }

// Answers are written by the host's own writer; a client must get the bytes
// JsonCpp's would have given.
TEST(WriteJsonTest, WritesTheBytesOfJsonCppsWriter) {
  // An empty indentation makes JsonCpp write everything on one line, the form WriteJson is held
  // to.
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  Json::Value nested(Json::objectValue);
  nested["b"]["c"] = Json::Value(Json::arrayValue);
  nested["a"].append(Json::Value(Json::objectValue));
  nested["a"].append(Json::Value());
  nested["a"].append(-0.0);
  // The length is given because a plain literal would end at the first zero byte. Seven takes the
  // six characters written plus the literal's own terminator, so the key ends in two zero bytes.
  nested[std::string("k\"e\x01y\0", 7)] = "v";
  nested["\xc3\xa9"] = "\xf0\x9f\x98\x80";
  const std::vector<Json::Value> values = {
      Json::Value(),
      true,
      false,
      0,
      Json::Value::minLargestInt,
      Json::Value::maxLargestUInt,
      0.1,
      3.0,
      1e300,
      -1.5e-7,
      std::numeric_limits<double>::quiet_NaN(),
      std::numeric_limits<double>::infinity(),
      "",
      "plain / text ~",
      "quote \" backslash \\ tab \t newline \n del \x7f",
      std::string("nul \0 inside", 13),
      "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
      "\xff\xfe not UTF-8 \xc3",
      Json::Value(Json::stringValue),
      Json::Value(Json::arrayValue),
      Json::Value(Json::objectValue),
      nested,
      J(R"({"success":false,"data":{"x":[1,"2",{"y":null}]},"error":{"code":4300,"errors":[{"code":4300}]}})"),
  };
  // The expected text is computed by the linked JsonCpp at run time, not stored here, so the test
  // follows that library's formatting.
  for (const Json::Value& value : values)
    EXPECT_EQ(Json::writeString(builder, value), WriteJson(value)) << Json::writeString(builder, value);
}

TEST(DispatchTest, TableKeepsFirstRowOfAKeyAndSkipsIncompleteRows) {
  // Only rows one and three count: row two repeats the key A/1/m, while row three differs by
  // version. The rows lacking a name or handler add nothing, and the all-null row ends the table
  // before "after_end".
  const APIMethodEntry table[] = {
      {"A", 1, "m", Answer},
      {"A", 1, "m", Other},
      {"A", 2, "m", Other},
      {"A", 1, nullptr, Other},
      {nullptr, 1, "m", Other},
      {"A", 1, "n", nullptr},
      {nullptr, 0, nullptr, nullptr},
      {"A", 1, "after_end", Answer},
  };
  Dispatcher dispatcher;
  EXPECT_EQ(2u, dispatcher.AddTable(table, "inline"));
  EXPECT_EQ(2u, dispatcher.size());
  ApiCall call;
  call.api = "A";
  call.version = 1;
  call.method = "m";
  // 1 shows that the first row answers; had the duplicate replaced it, this would be 2.
  EXPECT_EQ(Json::Value(1), dispatcher.Dispatch(call).envelope["data"]);
  call.method = "after_end";
  // API and version are known here, so only the method can be reported as missing.
  EXPECT_EQ(kHostUnknownMethod, dispatcher.Dispatch(call).code);
}

class ModuleFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this buffer, so it must be a modifiable string, and it
    // holds the real path only after the call.
    std::string pattern = quor::TempTemplate("host-modules-");
    ASSERT_NE(nullptr, mkdtemp(pattern.data()));
    dir_ = pattern;
  }
  // A symbolic link is removed itself, not followed to its target.
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

// The folder fills up from stage to stage and nothing is removed in between, so the order of the
// blocks matters.
TEST_F(ModuleFolderTest, RefusesFoldersThatServeNothing) {
  // Shared by all the failing loads, so the last check can show that none of them left a method
  // behind.
  Dispatcher dispatcher;
  std::string error;
  {
    ModuleSet modules;
    EXPECT_FALSE(modules.LoadFolder(dir_, &dispatcher, &error));
    EXPECT_NE(std::string::npos, error.find("no module")) << error;
  }
  {
    ModuleSet modules;
    EXPECT_FALSE(modules.LoadFolder(dir_ + "/missing", &dispatcher, &error));
    EXPECT_NE(std::string::npos, error.find("cannot read")) << error;
  }
  // A .so without GetAPITable alone gives no method.
  std::filesystem::copy_file(std::string(QUOR_TEST_MODULE_DIR) + "/libhost-not-a-module.so",
                             dir_ + "/libhost-not-a-module.so");
  {
    ModuleSet modules;
    EXPECT_FALSE(modules.LoadFolder(dir_, &dispatcher, &error));
    EXPECT_NE(std::string::npos, error.find("no module")) << error;
  }
  // Files that cannot be modules are skipped; with nothing else, that fails.
  std::ofstream(dir_ + "/libbroken.so") << "not an ELF file";
  // The target is never created, so the name is listed in the folder but cannot be opened.
  std::filesystem::create_symlink(dir_ + "/gone", dir_ + "/libdangling.so");
  std::filesystem::create_directory(dir_ + "/libfolder.so");
  {
    ModuleSet modules;
    EXPECT_FALSE(modules.LoadFolder(dir_, &dispatcher, &error));
    EXPECT_NE(std::string::npos, error.find("no module in " + dir_ + " serves a method (the lines above"))
        << error;
  }
  // Beside them, one module that serves is enough.
  std::filesystem::copy_file(std::string(QUOR_TEST_MODULE_DIR) + "/libwebapi-HostTest.so",
                             dir_ + "/libwebapi-HostTest.so");
  {
    // A separate dispatcher takes the methods of the successful load; the outer one must stay
    // empty for the final check.
    Dispatcher served;
    ModuleSet modules;
    EXPECT_TRUE(modules.LoadFolder(dir_, &served, &error)) << error;
    EXPECT_LT(0u, served.size());
  }
  EXPECT_EQ(0u, dispatcher.size());
}

}  // namespace
}  // namespace quor::host
