// Which platform results count as success, and the order of an answered
// failure and its log line, across the whole module.
#include <string>
#include <vector>

#include "common_setting.h"
#include "internet_tester.h"
#include "module_test_support.h"
#include "network_api.h"

namespace {

using quor::network::CommonSetting;

class ResultsTest : public ModuleTest {
 protected:
  /// "get", a "set" that changes everything, "test_internet", and a "get"
  /// without a default gateway, on an appliance that supports domains and
  /// is joined to one (offline, so its name servers may change).
  static void RunAll() {
    fake::S().files["/etc.defaults/quorinfo.conf"]["supportdomain"] = "yes";
    fake::S().domainJoined = 1;
    fake::S().pppoeInterface = "ppp9";
    fake::Request none;
    fake::Response get;
    Get(&none, &get);
    fake::Request set(J(R"({"server_name": "nas", "dns_manual": true,
                            "dns_primary": "198.51.100.7", "arp_ignore": true,
                            "multi_gateway": true})"));
    fake::Response setResponse;
    Set(&set, &setResponse);
    fake::Response test;
    TestInternet(&none, &test);
    fake::S().gatewayInterface = "";
    fake::Response getAgain;
    Get(&none, &getAgain);
  }
};

TEST_F(ResultsTest, PositiveResultsSucceedAndUnconsultedFailuresChangeNothing) {
  RunAll();
  const std::vector<std::string> baseline = fake::sequence();
  ASSERT_EQ(4u, AnswersAndLogs().size() - Logged().size());  // four successes
  struct Case {
    const char* call;
    int result;
  } cases[] = {
      // Negative is failure, so a positive result is a success like 0.
      {"QUORLnxGetHostname", 7}, {"QUORNetDNSListGet", 7}, {"GetGateway", 7},
      {"GetGatewayFromConfig", 7}, {"GetGatewayInterface", 7}, {"Load", 7}, {"WINIQuery1", 7},
      {"QUORLnxSetHostname", 7}, {"QUORNetDNSModeSet", 7}, {"QUORNetDNSListSet", 7},
      {"QLIBCFileSetKeyValue", 7}, {"QUORWinJoin1", 7}, {"QUORSchedTaskListGet", 7},
      {"QUORSchedCTaskGetCommand", 7}, {"QUORSchedTaskRemove", 7}, {"QUORNetDNSGet", 7},
      // Results nobody consults.
      {"WaitServiceRestart", -1}, {"PreventServiceRestart", -1}, {"AllowServiceRestart", -1},
      {"ExecHook", -1}, {"QUORLogSet1", -1}, {"QLIBNetService", -1}, {"RefreshGateway", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    fake::Reset();
    fake::Script(c.call, {c.result, c.result, c.result, c.result, c.result, c.result});
    RunAll();
    ASSERT_FALSE(fake::JournalOf({c.call}).empty());
    EXPECT_EQ(baseline, fake::sequence());
  }
}

TEST_F(ResultsTest, FailuresAreAnsweredBeforeTheyAreLogged) {
  const std::string suffix = "[0x0123 fake.c:42]";
  const std::string checkPrimary =
      "syslog common_setting.cc check dns_primary: 192.0.2.53 -> 198.51.100.7";
  enum Run { kGet, kSet, kSetWithoutRequest, kTest };
  struct Case {
    const char* name;
    Run run;
    const char* params;
    std::vector<std::pair<const char*, std::vector<int>>> script;
    std::vector<std::string> expected;
  } cases[] = {
      {"host name", kGet, "{}", {{"QUORLnxGetHostname", {-1}}},
       {"SetError(4300)", "syslog common_setting.cc get server_name failed " + suffix}},
      {"name-server list", kGet, "{}", {{"QLIBCSzListAlloc", {-1}}},
       {"SetError(4301)", "syslog common_setting.cc Fail to alloc list" + suffix}},
      {"name servers", kGet, "{}", {{"QUORNetDNSListGet", {-1}}},
       {"SetError(4300)", "syslog common_setting.cc get dns failed " + suffix}},
      // The handler's code is read before its data.
      {"current gateway", kGet, "{}", {{"GetGateway", {-1}}},
       {"GetErrorCode()", "GetErrorData()", "SetError(8193)",
        "syslog common_setting.cc get gateway failed " + suffix}},
      {"configured gateway", kGet, "{}", {{"GetGatewayFromConfig", {-1}}},
       {"GetErrorCode()", "GetErrorData()", "SetError(8193)",
        "syslog common_setting.cc get gateway config failed " + suffix}},
      {"domain query", kGet, "{}", {{"QLIBCFileCheckKeyValue", {-1}}, {"WINIQuery1", {-1}}},
       {"SetError(4300)", "syslog common_setting.cc Failed to get domain info." + suffix,
        "SetSuccess"}},
      {"no request", kSetWithoutRequest, "{}", {},
       {"SetError(4300)", "syslog common_setting.cc request is null"}},
      // The load's own failure comes after the reader's, without a line.
      {"load within the check", kSet, "{}", {{"QUORLnxGetHostname", {-1}}},
       {"SetError(4300)", "syslog common_setting.cc get server_name failed " + suffix,
        "SetError(4300)"}},
      // The trace line comes first, then the refusal.
      {"invalid secondary", kSet, R"({"dns_secondary": "nowhere"})", {},
       {"syslog common_setting.cc dns_secondary [nowhere]", "SetError(4302)"}},
      {"host name not set", kSet, R"({"server_name": "nas"})", {{"QUORLnxSetHostname", {-1}}},
       {"syslog common_setting.cc check server_name: appliance -> nas", "SetError(4300)",
        "syslog common_setting.cc set hostname failed " + suffix, "SetSuccess"}},
      {"name-server mode", kSet, R"({"dns_manual": true})", {{"QUORNetDNSModeSet", {-1}}},
       {"SetError(4300)", "syslog common_setting.cc set static_dns_server failed " + suffix,
        "SetSuccess"}},
      {"list to write", kSet, R"({"dns_manual": true, "dns_primary": "198.51.100.7"})",
       {{"QLIBCSzListAlloc", {0, 0, -1}}},
       {checkPrimary, "SetError(4301)", "syslog common_setting.cc Fail to alloc list" + suffix,
        "SetSuccess"}},
      {"list write", kSet, R"({"dns_manual": true, "dns_primary": "198.51.100.7"})",
       {{"QUORNetDNSListSet", {-1}}},
       {checkPrimary, "SetError(4300)", "syslog common_setting.cc Fail to Set DNS." + suffix,
        "SetSuccess"}},
      // The tester logs first and answers after.
      {"silent name server", kTest, "{}", {{"QLIBCExec", {-1}}},
       {"syslog internet_tester.cc Failed to do command 'ping 192.0.2.53 -c 2 -W 3'",
        "syslog internet_tester.cc Failed to ping DNS [192.0.2.53]", "SetError(4304)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::Reset();
    for (const auto& s : c.script) {
      for (int v : s.second) fake::Script(s.first, {v});
    }
    fake::Request request(J(c.params));
    fake::Response r;
    if (c.run == kGet) Get(&request, &r);
    if (c.run == kSet) Set(&request, &r);
    if (c.run == kSetWithoutRequest) Set(nullptr, &r);
    if (c.run == kTest) TestInternet(&request, &r);
    EXPECT_EQ(c.expected, AnswersAndLogs({"GetError"}));
  }
}

}  // namespace
