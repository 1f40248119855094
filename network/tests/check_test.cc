#include <string>
#include <vector>

#include "common_setting.h"
#include "module_test_support.h"
#include "network_api.h"

namespace {

using quor::network::CommonSetting;
using testing::ElementsAre;
using testing::IsEmpty;

class CheckTest : public ModuleTest {};

// Calls that change the appliance; none may happen before a check passed.
const std::initializer_list<const char*> kChanging = {
    "QUORLnxSetHostname", "QUORNetDNSModeSet", "QUORNetDNSListSet", "QLIBCFileSetKeyValue", "QLIBCExec", "ExecHook",
    "PreventServiceRestart", "QLIBNetService", "QUORWinJoin1", "QUORSchedTaskRemove", "fopen"};

TEST_F(CheckTest, ValidatesPresentParametersUpToTheFirstInvalidOne) {
  struct Case {
    const char* name;
    const char* params;
    bool passes;
    std::vector<fake::Answer> answers;
    std::vector<std::string> logs;
    std::vector<std::string> validations;
    std::vector<std::string> fetched;
  } cases[] = {
      {"no parameters", "{}", true, {}, {}, {}, {}},
      {"same host name is still checked", R"({"server_name": "appliance"})", true, {},
       {"common_setting.cc check server_name: appliance -> appliance"},
       {R"(BlQLIBIsHostname("appliance"))"}, {"server_name"}},
      {"invalid host name stops the check", R"({"server_name": "bad_name", "dns_primary": "x"})",
       false, {fake::Error(4302)}, {}, {R"(BlQLIBIsHostname("bad_name"))"}, {"server_name"}},
      {"host name with a NUL byte", R"({"server_name": "nas\u0000x"})", false,
       {fake::Error(4302)}, {}, {}, {"server_name"}},
      {"empty host name is no host name", R"({"server_name": ""})", false, {fake::Error(4302)}, {},
       {R"(BlQLIBIsHostname(""))"}, {"server_name"}},
      {"empty primary needs no address test", R"({"dns_primary": ""})", true, {},
       {"common_setting.cc check dns_primary: 192.0.2.53 -> "}, {}, {"dns_primary"}},
      {"invalid primary stops before the secondary",
       R"({"dns_primary": "999.0.0.1", "dns_secondary": "x"})", false, {fake::Error(4302)}, {},
       {R"(QUORNetGetAddrType("999.0.0.1"))"}, {"dns_primary"}},
      {"invalid secondary is traced first", R"({"dns_secondary": "nowhere"})", false,
       {fake::Error(4302)}, {"common_setting.cc dns_secondary [nowhere]"},
       {R"(QUORNetGetAddrType("nowhere"))"}, {"dns_secondary"}},
      {"secondary with control characters is traced harmlessly",
       R"({"dns_secondary": "x\nforged line\u0000"})", false, {fake::Error(4302)},
       {"common_setting.cc dns_secondary [x?forged line?]"}, {}, {"dns_secondary"}},
      {"every parameter valid",
       R"({"server_name": "nas", "dns_primary": "2001:db8::53", "dns_secondary": "",
           "dns_manual": true, "arp_ignore": false, "multi_gateway": true, "other": 1})",
       true, {},
       {"common_setting.cc check server_name: appliance -> nas",
        "common_setting.cc check dns_primary: 192.0.2.53 -> 2001:db8::53",
        "common_setting.cc dns_secondary []"},
       {R"(BlQLIBIsHostname("nas"))", R"(QUORNetGetAddrType("2001:db8::53"))"},
       {"server_name", "dns_primary", "dns_secondary", "dns_manual", "arp_ignore",
        "multi_gateway"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::Reset();
    fake::Request request(J(c.params));
    fake::Response r;
    CommonSetting setting(&request, &r);
    EXPECT_EQ(c.passes, setting.CheckData());
    EXPECT_EQ(c.answers, r.answers);
    EXPECT_EQ(c.logs, Logged());
    EXPECT_EQ(c.validations, fake::JournalOf({"BlQLIBIsHostname", "QUORNetGetAddrType"}));
    EXPECT_EQ(c.fetched, request.fetched);
    EXPECT_THAT(fake::JournalOf(kChanging), IsEmpty());
  }
}

TEST_F(CheckTest, AbsentParametersKeepTheCurrentValuesWhenApplied) {
  fake::S().files["/etc/quorinfo.conf"] = {
      {"dns_mode", "static"}, {"arp_ignore", "yes"}, {"multi_gateway", "yes"}};
  fake::Request request;
  CommonSetting setting(&request, &response);
  ASSERT_TRUE(setting.CheckData());
  Json::Value result;
  ASSERT_TRUE(setting.ApplyData(result));
  EXPECT_THAT(fake::JournalOf({"QUORLnxSetHostname", "QUORNetDNSModeSet", "QUORNetDNSListSet",
                               "QLIBCFileSetKeyValue", "QLIBCExec", "ExecHook"}),
              IsEmpty());
}

TEST_F(CheckTest, NullRequestAnswersFailureWithoutLoading) {
  CommonSetting setting(nullptr, &response);
  EXPECT_FALSE(setting.CheckData());
  EXPECT_THAT(response.answers, ElementsAre(fake::Error(4300)));
  EXPECT_THAT(Logged(), ElementsAre("common_setting.cc request is null"));
  EXPECT_THAT(fake::journal(), IsEmpty());
}

TEST_F(CheckTest, FailedLoadAnswersTheReadersErrorsThenItsOwn) {
  fake::Script("QUORLnxGetHostname", {-1});
  fake::Request request(J(R"({"server_name": "nas"})"));
  CommonSetting setting(&request, &response);
  EXPECT_FALSE(setting.CheckData());
  EXPECT_THAT(response.ErrorCodes(), ElementsAre(4300, 4300));
  EXPECT_THAT(Logged(), ElementsAre("common_setting.cc get server_name failed [0x0123 fake.c:42]"));
  EXPECT_THAT(request.fetched, IsEmpty());
}

TEST_F(CheckTest, LoadsOnlyWhenNotLoadedYet) {
  fake::Request request;
  CommonSetting setting(&request, &response);
  ASSERT_TRUE(setting.LoadData());
  ASSERT_TRUE(setting.CheckData());
  ASSERT_TRUE(setting.CheckData());
  EXPECT_EQ(1u, fake::JournalOf({"QUORLnxGetHostname"}).size());
}

TEST_F(CheckTest, FailedLoadIsLoadedAgain) {
  fake::Request request(J(R"({"server_name": "nas"})"));
  CommonSetting setting(&request, &response);
  fake::Script("QUORLnxGetHostname", {-1});
  ASSERT_FALSE(setting.LoadData());
  EXPECT_TRUE(setting.CheckData());
  EXPECT_EQ(2u, fake::JournalOf({"QUORLnxGetHostname"}).size());
  EXPECT_THAT(Logged(), testing::Contains("common_setting.cc check server_name: appliance -> nas"));
}

TEST_F(CheckTest, AnyNonZeroValidationResultAccepts) {
  for (int result : {2, -1}) {
    SCOPED_TRACE(result);
    fake::Reset();
    fake::Script("BlQLIBIsHostname", {result});
    fake::Script("QUORNetGetAddrType", {result, result});
    fake::Request request(J(R"({"server_name": "bad_name", "dns_primary": "nowhere",
                                "dns_secondary": "nowhere"})"));
    fake::Response r;
    CommonSetting setting(&request, &r);
    EXPECT_TRUE(setting.CheckData());
    EXPECT_TRUE(r.answers.empty());
  }
}

TEST_F(CheckTest, FailedSecondCheckWithdrawsTheFirstOnesPass) {
  fake::Request request(J(R"({"server_name": "nas"})"));
  CommonSetting setting(&request, &response);
  ASSERT_TRUE(setting.CheckData());
  fake::S().invalidHostnames.push_back("nas");
  EXPECT_FALSE(setting.CheckData());
  response.answers.clear();
  const size_t callsBefore = fake::journal().size();
  Json::Value result;
  EXPECT_FALSE(setting.ApplyData(result));
  EXPECT_THAT(response.answers, ElementsAre(fake::Error(4300)));
  EXPECT_EQ(callsBefore, fake::journal().size());
  EXPECT_TRUE(result.isNull());
}

TEST_F(CheckTest, WrongJsonTypesThrowBeforeAnythingChanges) {
  for (const char* params : {R"({"server_name": {"a": 1}})", R"({"dns_manual": "yes"})",
                             R"({"dns_primary": [1]})", R"({"multi_gateway": "on"})"}) {
    SCOPED_TRACE(params);
    fake::Reset();
    fake::Request request(J(params));
    fake::Response r;
    EXPECT_THROW(Set(&request, &r), Json::LogicError);
    EXPECT_THAT(fake::JournalOf(kChanging), IsEmpty());
    EXPECT_THAT(r.answers, IsEmpty());
    EXPECT_EQ(0, fake::counters().holds);
  }
}

}  // namespace
