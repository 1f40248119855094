#include <algorithm>
#include <string>
#include <vector>

#include "common_setting.h"
#include "module_test_support.h"
#include "network_api.h"

namespace {

using quor::network::CommonSetting;
using testing::ElementsAre;
using testing::IsEmpty;

class GetTest : public ModuleTest {
 protected:
  fake::Request request;
};

TEST_F(GetTest, AnswersTheWholeSettingsObjectAfterReadingInOrder) {
  Get(&request, &response);

  const Json::Value expected = J(R"({
    "gateway_info": {"ifname": "eth0", "ip": "192.0.2.10", "mask": "255.255.255.0",
                     "type": "lan", "status": "connected", "use_dhcp": true},
    "server_name": "appliance", "dns_primary": "192.0.2.53", "dns_secondary": "192.0.2.54",
    "dns_manual": false, "enable_windomain": false, "arp_ignore": false,
    "multi_gateway": false, "v6gateway": "2001:db8::1", "gateway": "192.0.2.1"})");
  EXPECT_THAT(response.answers, ElementsAre(fake::Success(expected)));
  EXPECT_THAT(fake::journal(),
              ElementsAre("QUORLnxGetHostname()", "QLIBCSzListAlloc(512)", "QUORNetDNSListGet()",
                          "GetGateway()",
                          "GetGatewayFromConfig()",
                          R"(QLIBCFileCheckKeyValue("/etc.defaults/quorinfo.conf", "supportdomain", "yes", 0))",
                          R"(QLIBCFileCheckKeyValue("/etc/quorinfo.conf", "dns_mode", "static", 0))",
                          R"(QLIBCFileCheckKeyValue("/etc/quorinfo.conf", "arp_ignore", "yes", 0))",
                          R"(QLIBCFileCheckKeyValue("/etc/quorinfo.conf", "multi_gateway", "yes", 0))",
                          "GetDefaultRoute<10>()", "GetGatewayInterface()", "QUORPPPoeIntfGet(32)",
                          R"(CreateInterface("eth0"))", R"(Load("eth0"))", R"(GetInfo("eth0"))",
                          R"(DeleteInterface("eth0"))"));
  EXPECT_THAT(fake::logs(), IsEmpty());
  EXPECT_EQ(1, fake::counters().listFrees);
}

// A load reads inside one read scope, so that the platform looks once at
// what changed; what "set" reads again under its hold, after the load, it
// reads outside any scope, afresh.
TEST_F(GetTest, ALoadReadsInsideOneReadScopeAndSetRereadsOutsideIt) {
  Get(&request, &response);
  EXPECT_EQ(16u, fake::journal().size());
  EXPECT_THAT(fake::JournalOutsideReadScope(), IsEmpty());
  EXPECT_EQ(1, fake::counters().readScopesBegun);
  EXPECT_EQ(0, fake::counters().readScopes);

  fake::ClearJournal();
  fake::Request set(J(R"({"arp_ignore": false})"));
  fake::Response setResponse;
  Set(&set, &setResponse);
  const std::vector<std::string>& journal = fake::journal();
  const auto hold = std::find(journal.begin(), journal.end(), "WaitServiceRestart()");
  ASSERT_NE(journal.end(), hold);
  EXPECT_EQ(std::vector<std::string>(hold, journal.end()), fake::JournalOutsideReadScope());
  EXPECT_EQ(2, fake::counters().readScopesBegun);
  EXPECT_EQ(0, fake::counters().readScopes);
}

TEST_F(GetTest, TakesTheFirstTwoNameServersInPlatformOrder) {
  struct Case {
    std::vector<std::string> servers;
    const char* primary;
    const char* secondary;
  } cases[] = {
      {{"192.0.2.53", "192.0.2.54", "198.51.100.7"}, "192.0.2.53", "192.0.2.54"},
      {{"2001:db8::53"}, "2001:db8::53", ""},
      {{}, "", ""},
  };
  for (const Case& c : cases) {
    fake::Reset();
    fake::S().dns = c.servers;
    fake::Response r;
    Get(&request, &r);
    ASSERT_EQ(1u, r.answers.size());
    EXPECT_TRUE(r.answers[0].success);
    EXPECT_EQ(c.primary, r.answers[0].data["dns_primary"].asString());
    EXPECT_EQ(c.secondary, r.answers[0].data["dns_secondary"].asString());
    EXPECT_EQ(1, fake::counters().listFrees);
  }
}

TEST_F(GetTest, FailingReadersAnswerTheirErrorsInOrderAndNoSuccess) {
  Json::Value handlerData;
  handlerData["reason"] = "no route table";
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, int>> failures;
    std::vector<fake::Answer> answers;
    std::vector<std::string> logs;
    bool configRead;
  } cases[] = {
      {"host name",
       {{"QUORLnxGetHostname", -1}},
       {fake::Error(4300)},
       {"common_setting.cc get server_name failed [0x0123 fake.c:42]"},
       true},
      {"name servers",
       {{"QUORNetDNSListGet", -1}},
       {fake::Error(4300)},
       {"common_setting.cc get dns failed [0x0123 fake.c:42]"},
       true},
      {"list allocation",
       {{"QLIBCSzListAlloc", -1}},
       {fake::Error(4301)},
       {"common_setting.cc Fail to alloc list[0x0123 fake.c:42]"},
       true},
      {"current gateway",
       {{"GetGateway", -1}},
       {fake::Error(0x2001, handlerData)},
       {"common_setting.cc get gateway failed [0x0123 fake.c:42]"},
       false},
      {"configured gateway",
       {{"GetGatewayFromConfig", -1}},
       {fake::Error(0x2001, handlerData)},
       {"common_setting.cc get gateway config failed [0x0123 fake.c:42]"},
       true},
      {"host name and gateway",
       {{"QUORLnxGetHostname", -1}, {"GetGateway", -1}},
       {fake::Error(4300), fake::Error(0x2001, handlerData)},
       {"common_setting.cc get server_name failed [0x0123 fake.c:42]",
        "common_setting.cc get gateway failed [0x0123 fake.c:42]"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::Reset();
    fake::S().handlerErrorData = handlerData;
    for (const auto& failure : c.failures) fake::Script(failure.first, {failure.second});
    fake::Response r;
    Get(&request, &r);
    EXPECT_EQ(c.answers, r.answers);
    EXPECT_EQ(c.logs, Logged());
    EXPECT_EQ(c.configRead, !fake::JournalOf({"GetGatewayFromConfig"}).empty());
    // The rest of the load still runs.
    EXPECT_EQ(1u, fake::JournalOf({"GetDefaultRoute<10>"}).size());
    EXPECT_EQ(1, fake::counters().listFrees);
  }
}

TEST_F(GetTest, FailedLoadLeavesEmptyTextsForTheFailedReaders) {
  fake::Script("QUORNetDNSListGet", {-1});
  fake::Script("GetGateway", {-1});
  CommonSetting setting(&request, &response);
  EXPECT_FALSE(setting.LoadData());
  const Json::Value& data = setting.GetJson();
  EXPECT_EQ("", data["dns_primary"].asString());
  EXPECT_EQ("", data["dns_secondary"].asString());
  EXPECT_EQ("", data["gateway"].asString());
  EXPECT_EQ("appliance", data["server_name"].asString());
}

TEST_F(GetTest, DomainMembershipNeedsSupportAndBothFlags) {
  struct Case {
    const char* name;
    const char* support;
    int checkResult;  // 1: the file decides
    int queryResult;
    int joined, online;
    bool expected;
    bool queried;
    std::vector<fake::Answer> errors;
  } cases[] = {
      {"no support", "no", 1, 0, 1, 1, false, false, {}},
      {"member", "yes", 1, 0, 1, 1, true, true, {}},
      {"joined but offline", "yes", 1, 0, 1, 0, false, true, {}},
      {"not joined", "yes", 1, 0, 0, 1, false, true, {}},
      {"check failed counts as support", "no", -1, 0, 1, 1, true, true, {}},
      {"query failed", "yes", 1, -1, 1, 1, false, true, {fake::Error(4300)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::Reset();
    fake::S().files["/etc.defaults/quorinfo.conf"]["supportdomain"] = c.support;
    fake::S().domainJoined = c.joined;
    fake::S().domainOnline = c.online;
    if (c.checkResult < 0) fake::Script("QLIBCFileCheckKeyValue", {c.checkResult});
    fake::Script("WINIQuery1", {c.queryResult});
    fake::Response r;
    Get(&request, &r);
    std::vector<fake::Answer> expected = c.errors;
    ASSERT_FALSE(r.answers.empty());
    // A failed query is answered, yet the load still succeeds.
    EXPECT_TRUE(r.answers.back().success);
    EXPECT_EQ(c.expected, r.answers.back().data["enable_windomain"].asBool());
    r.answers.pop_back();
    EXPECT_EQ(expected, r.answers);
    EXPECT_EQ(c.queried ? std::vector<std::string>{"WINIQuery1(128)"} : std::vector<std::string>{},
              fake::JournalOf({"WINIQuery1"}));
  }
}

TEST_F(GetTest, SwitchesReadOnWhenTheFileMatchesOrTheCheckFails) {
  struct Case {
    const char* name;
    const char* dnsMode;
    const char* arp;
    const char* multi;
    std::initializer_list<int> script;  // supportdomain, dns_mode, arp_ignore, multi_gateway
    bool manual, arpIgnore, multiGateway;
  } cases[] = {
      {"all off", "auto", "no", "no", {}, false, false, false},
      {"all on", "static", "yes", "yes", {}, true, true, true},
      {"checks fail", "auto", "no", "no", {0, -1, -1, -1}, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::Reset();
    fake::S().files["/etc/quorinfo.conf"] = {
        {"dns_mode", c.dnsMode}, {"arp_ignore", c.arp}, {"multi_gateway", c.multi}};
    fake::Script("QLIBCFileCheckKeyValue", c.script);
    fake::Response r;
    Get(&request, &r);
    ASSERT_EQ(1u, r.answers.size());
    EXPECT_TRUE(r.answers[0].success);
    EXPECT_EQ(c.manual, r.answers[0].data["dns_manual"].asBool());
    EXPECT_EQ(c.arpIgnore, r.answers[0].data["arp_ignore"].asBool());
    EXPECT_EQ(c.multiGateway, r.answers[0].data["multi_gateway"].asBool());
  }
}

TEST_F(GetTest, HostNameOfSixtyThreeCharactersFillsTheBuffer) {
  const std::string longest(63, 'a');
  fake::S().hostname = longest;
  Get(&request, &response);
  ASSERT_EQ(1u, response.answers.size());
  EXPECT_EQ(longest, response.answers[0].data["server_name"].asString());
}

TEST_F(GetTest, PublicGetGatewayRereadsAndKeepsThePreviousTextOnFailure) {
  CommonSetting setting(&request, &response);
  EXPECT_STREQ("192.0.2.1", setting.GetGateway());
  fake::S().gateway = "192.0.2.99";
  fake::Script("GetGatewayFromConfig", {-1});
  EXPECT_STREQ("192.0.2.1", setting.GetGateway());
  EXPECT_THAT(response.ErrorCodes(), ElementsAre(0x2001));
  EXPECT_STREQ("192.0.2.99", setting.GetGateway());
}

TEST_F(GetTest, SecondLoadEmptiesTheNameServersAndKeepsWhatOtherReadersFailToRead) {
  CommonSetting setting(&request, &response);
  ASSERT_TRUE(setting.LoadData());
  fake::S().hostname = "renamed";
  fake::S().gateway = "192.0.2.99";
  fake::Script("QUORLnxGetHostname", {-1});
  fake::Script("QUORNetDNSListGet", {-1});
  fake::Script("GetGatewayFromConfig", {-1});
  EXPECT_FALSE(setting.LoadData());
  EXPECT_EQ("appliance", setting.GetJson()["server_name"].asString());
  EXPECT_EQ("", setting.GetJson()["dns_primary"].asString());
  EXPECT_EQ("", setting.GetJson()["dns_secondary"].asString());
  EXPECT_EQ("192.0.2.1", setting.GetJson()["gateway"].asString());
}

TEST_F(GetTest, NameServerReaderEmptiesBothOutputsBeforeFailing) {
  for (const char* call : {"QLIBCSzListAlloc", "QUORNetDNSListGet"}) {
    SCOPED_TRACE(call);
    fake::Reset();
    fake::Script(call, {-1});
    CommonSetting setting(&request, &response);
    std::string primary = "stale primary";
    std::string secondary = "stale secondary";
    EXPECT_FALSE(setting.getNameServer(primary, secondary));
    EXPECT_EQ("", primary);
    EXPECT_EQ("", secondary);
    EXPECT_EQ(1, fake::counters().listFrees);
  }
}

}  // namespace
