// The audit line of a change: each setting that changed, old and new,
// found by get right before and after; who and from where.
#include <gtest/gtest.h>

#include "audit.h"
#include "json_util.h"
#include "test_modules.h"

namespace quor::host {
namespace {

using test::J;

TEST(AuditTest, ChangesNameEachSettingWithItsOldAndNewValue) {
  const struct {
    std::string before, after;
    std::vector<std::string> changes;
  } cases[] = {
      {R"({"a":1,"b":"x"})", R"({"a":1,"b":"x"})", {}},
      {R"({"server_name":"appliance","dns_manual":false})", R"({"server_name":"box2","dns_manual":true})",
       {"dns_manual false -> true", R"(server_name "appliance" -> "box2")"}},
      {R"({"info":{"ip":"192.0.2.10","mask":"255.255.255.0"}})", R"({"info":{"ip":"192.0.2.11","mask":"255.255.255.0"}})",
       {R"(info.ip "192.0.2.10" -> "192.0.2.11")"}},
      {R"({"gone":1,"list":[1]})", R"({"new":null,"list":[1,2]})",
       {"gone 1 -> (none)", "list [1] -> [1,2]", "new (none) -> null"}},
      // What a client chose is made safe for the line: no space, no control byte, 64 characters at most.
      {R"({"name":"a"})", R"({"name":"two words\n"})", {R"(name "a" -> "two?words\n")"}},
      {R"({"long":""})", "{\"long\":\"" + std::string(100, 'x') + "\"}",
       {"long \"\" -> \"" + std::string(63, 'x') + "..."}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.changes, Changes(J(c.before), J(c.after))) << c.before;
}

class AuditDispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetAuditSink([this](const std::string& line) { said_.push_back(line); });
  }
  void TearDown() override { SetAuditSink(nullptr); }
  Outcome Call(const std::string& api, const std::string& method, std::map<std::string, Json::Value> params) {
    ApiCall call;
    call.api = api;
    call.version = 1;
    call.method = method;
    call.params = std::move(params);
    return DispatchAudited(test::TestDispatcher(), std::move(call), "account alice", "192.0.2.7", kReadMethods);
  }
  std::vector<std::string> said_;
};

TEST_F(AuditDispatchTest, AChangeSaysWhoFromWhereAndWhatChanged) {
  // The module's settings as they start, whatever an earlier test left.
  ASSERT_EQ(0, Call("QUOR.Test.Settings", "set", {{"server_name", "appliance"}, {"ip", "192.0.2.10"},
                                                  {"dns_manual", false}}).code);
  said_.clear();
  EXPECT_TRUE(Call("QUOR.Test.Settings", "set", {{"server_name", "box2"}, {"ip", "192.0.2.11"}}).code == 0);
  EXPECT_EQ(0, Call("QUOR.Test.Settings", "set", {{"server_name", "box2"}}).code);
  EXPECT_EQ(0, Call("QUOR.Test.Settings", "set", {{"server_name", "appliance"}, {"ip", "192.0.2.10"}}).code);
  // Reads are not audited; an API without get says what it cannot know.
  EXPECT_EQ(0, Call("QUOR.Test.Settings", "get", {}).code);
  EXPECT_EQ(0, Call("QUOR.Test.Settings", "test_internet", {}).code);
  EXPECT_EQ(0, Call("QUOR.Test", "echo", {}).code);
  EXPECT_EQ((std::vector<std::string>{
                R"(set by account alice from 192.0.2.7 (QUOR.Test.Settings, code 0): info.ip "192.0.2.10" -> )"
                R"("192.0.2.11"; server_name "appliance" -> "box2")",
                "set by account alice from 192.0.2.7 (QUOR.Test.Settings, code 0): nothing changed",
                R"(set by account alice from 192.0.2.7 (QUOR.Test.Settings, code 0): info.ip "192.0.2.11" -> )"
                R"("192.0.2.10"; server_name "box2" -> "appliance")",
                "echo by account alice from 192.0.2.7 (QUOR.Test, code 0): what changed is not known (the API has "
                "no get)",
            }),
            said_);
}

}  // namespace
}  // namespace quor::host
