#include <string>
#include <vector>

#include "common_setting.h"
#include "module_test_support.h"
#include "network_api.h"

namespace {

using quor::network::CommonSetting;
using testing::ElementsAre;
using testing::IsEmpty;

// What ApplyData reads again once it holds service restarts off.
const std::vector<std::string> kReload = {
    "QLIBCSzListAlloc(512)", "QUORNetDNSListGet()",
    R"(QLIBCFileCheckKeyValue("/etc.defaults/quorinfo.conf", "supportdomain", "yes", 0))",
    R"(QLIBCFileCheckKeyValue("/etc/quorinfo.conf", "dns_mode", "static", 0))",
    R"(QLIBCFileCheckKeyValue("/etc/quorinfo.conf", "arp_ignore", "yes", 0))",
    R"(QLIBCFileCheckKeyValue("/etc/quorinfo.conf", "multi_gateway", "yes", 0))"};

/// `before`, then the reload, then `after`.
std::vector<std::string> Around(std::vector<std::string> before,
                                const std::vector<std::string>& after) {
  before.insert(before.end(), kReload.begin(), kReload.end());
  before.insert(before.end(), after.begin(), after.end());
  return before;
}

class ApplyTest : public ModuleTest {
 protected:
  /// Runs "set" and answers the platform calls made after the check passed.
  std::vector<std::string> RunSet(const char* params) {
    fake::Request request(J(params));
    CommonSetting setting(&request, &response);
    EXPECT_TRUE(setting.CheckData());
    const size_t checked = fake::journal().size();
    Json::Value result;
    EXPECT_TRUE(setting.ApplyData(result));
    if (result.isObject()) response.SetSuccess(result);
    return {fake::journal().begin() + static_cast<long>(checked), fake::journal().end()};
  }
  static fake::Answer Result(bool joinedDomain) {
    Json::Value result;
    result["hostname_changed_and_join_domain"] = joinedDomain;
    return fake::Success(result);
  }
};

TEST_F(ApplyTest, ChangedHostNameRunsTheWholeSequenceUnderTheHold) {
  EXPECT_EQ(RunSet(R"({"server_name": "nas"})"),
            Around({"WaitServiceRestart()", "PreventServiceRestart(0x200000)"},
                   {R"(QUORLnxSetHostname("nas"))", "QUORHAIsRunning()",
                    R"(QUORLogSet1(2, 1, 0x11801100, "appliance", "nas", "", ""))",
                    "ArpIgnoreChangeHook(false)", "~ArpIgnoreChangeHook()",
                    "QLIBNetService(0x200000, 3, {0, 2, 0, 0})",
                    R"(QLIBCFileCheckKeyValue("/etc.defaults/quorinfo.conf", "supportdomain", "yes", 1))",
                    "AllowServiceRestart()"}));
  EXPECT_THAT(response.answers, ElementsAre(Result(false)));
}

TEST_F(ApplyTest, UnchangedHostNameOnlyTakesAndReleasesTheHold) {
  for (const char* params : {"{}", R"({"server_name": "appliance"})"}) {
    SCOPED_TRACE(params);
    fake::Reset();
    response.answers.clear();
    EXPECT_EQ(RunSet(params),
              Around({"WaitServiceRestart()", "PreventServiceRestart(0x0)"},
                     {"ArpIgnoreChangeHook(false)", "~ArpIgnoreChangeHook()",
                      "AllowServiceRestart()"}));
    EXPECT_THAT(response.answers, ElementsAre(Result(false)));
  }
}

TEST_F(ApplyTest, LetterCaseAloneIsAChange) {
  const std::vector<std::string> calls = RunSet(R"({"server_name": "Appliance"})");
  EXPECT_THAT(calls, testing::Contains(R"(QUORLnxSetHostname("Appliance"))"));
  EXPECT_THAT(calls, testing::Contains("QLIBNetService(0x200000, 3, {0, 2, 0, 0})"));
}

TEST_F(ApplyTest, FailedHostNameStillRunsEveryLaterStep) {
  fake::S().files["/etc.defaults/quorinfo.conf"]["supportdomain"] = "yes";
  fake::S().domainJoined = 1;
  fake::Script("QUORLnxSetHostname", {-1});
  const std::vector<std::string> calls = RunSet(R"({"server_name": "nas", "arp_ignore": true})");
  EXPECT_THAT(response.answers, ElementsAre(fake::Error(4300), Result(true)));
  EXPECT_THAT(Logged(), testing::Contains("common_setting.cc set hostname failed [0x0123 fake.c:42]"));
  EXPECT_THAT(fake::JournalOf({"QUORHAIsRunning", "QUORLogSet1"}), IsEmpty());
  EXPECT_THAT(fake::JournalOf({"ExecHook", "QLIBNetService", "QUORWinJoin1"}),
              ElementsAre(R"(ExecHook("arp_ignore_change", 4, "yes"))",
                          R"(ExecHook("arp_ignore_change", 5, "yes"))",
                          "QLIBNetService(0x200000, 3, {0, 2, 0, 0})",
                          R"(QUORWinJoin1(0, "WORKGROUP", "", ""))"));
  EXPECT_EQ("AllowServiceRestart()", calls.back());
}

TEST_F(ApplyTest, RunningHighAvailabilityUpdatesItsHostsAndRecordsTheChange) {
  fake::Script("QUORHAIsRunning", {1});
  const std::vector<std::string> calls = RunSet(R"({"server_name": "nas"})");
  const auto set = calls.begin() + 2 + static_cast<long>(kReload.size());
  EXPECT_THAT(std::vector<std::string>(set, set + 4),
              ElementsAre(R"(QUORLnxSetHostname("nas"))", "QUORHAIsRunning()",
                          R"(QLIBCExec("/usr/quor/quorha/etc.defaults/rc.ha", "update-etc-hosts"))",
                          R"(QUORLogSet1(2, 1, 0x11801100, "appliance", "nas", "", ""))"));
  EXPECT_THAT(response.answers, ElementsAre(Result(false)));
}

TEST_F(ApplyTest, DomainMemberThatChangesItsNameLeavesTheDomain) {
  fake::S().files["/etc.defaults/quorinfo.conf"]["supportdomain"] = "yes";
  fake::S().domainJoined = 1;
  fake::Script("QUORWinJoin1", {-1});
  RunSet(R"({"server_name": "nas"})");
  EXPECT_THAT(response.answers, ElementsAre(Result(true)));
}

TEST_F(ApplyTest, NameServersThenArpIgnoreThenMultipleGateways) {
  fake::S().files["/etc/quorinfo.conf"]["dns_mode"] = "static";
  RunSet(R"({"dns_primary": "198.51.100.7", "arp_ignore": true, "multi_gateway": true})");
  EXPECT_THAT(fake::JournalOf({"QUORNetDNSListSet", "ExecHook", "QLIBCExec"}),
              ElementsAre(R"(QUORNetDNSListSet(["198.51.100.7", "192.0.2.54"]))",
                          R"(ExecHook("arp_ignore_change", 4, "yes"))",
                          R"(QLIBCExec("/usr/libexec/net/interface_policy_routing.sh", "--webapi-start"))",
                          R"(ExecHook("arp_ignore_change", 5, "yes"))",
                          R"(QLIBCExec("/usr/quor/sbin/quornetdtool", "--enable-multi-gateway"))",
                          R"(QLIBCExec("/usr/quor/sbin/quornetdtool", "--enable-multi-gateway-v6"))"));
}

TEST_F(ApplyTest, FailingStepsAreAnsweredYetSetSucceeds) {
  fake::Script("QUORNetDNSModeSet", {-1});
  fake::Request request(J(R"({"dns_manual": true, "dns_primary": "198.51.100.7"})"));
  Set(&request, &response);
  EXPECT_THAT(response.answers, ElementsAre(fake::Error(4300), Result(false)));
}

TEST_F(ApplyTest, ChangesMadeBetweenCheckAndHoldAreSeen) {
  // Another request switches ARP-ignore on and renames the appliance after
  // this one was checked; this one asks for ARP-ignore off and says nothing
  // of the name.
  fake::Request request(J(R"({"arp_ignore": false})"));
  CommonSetting setting(&request, &response);
  ASSERT_TRUE(setting.CheckData());
  fake::S().files["/etc/quorinfo.conf"]["arp_ignore"] = "yes";
  fake::S().hostname = "renamed";
  Json::Value result;
  ASSERT_TRUE(setting.ApplyData(result));
  EXPECT_EQ("no", fake::S().files["/etc/quorinfo.conf"]["arp_ignore"]);
  EXPECT_EQ("0", ArpSwitch());
  EXPECT_EQ("renamed", fake::S().hostname);
  EXPECT_THAT(fake::JournalOf({"QUORLnxSetHostname", "QLIBNetService", "PreventServiceRestart"}),
              ElementsAre("PreventServiceRestart(0x0)"));
  EXPECT_FALSE(result["hostname_changed_and_join_domain"].asBool());
}

TEST_F(ApplyTest, RequestedValueAlreadyBroughtInByAnotherRequestIsNotAppliedAgain) {
  fake::S().files["/etc/quorinfo.conf"]["dns_mode"] = "static";
  fake::Request request(J(R"({"dns_secondary": "198.51.100.7", "multi_gateway": true})"));
  CommonSetting setting(&request, &response);
  ASSERT_TRUE(setting.CheckData());
  fake::S().dns = {"192.0.2.53", "198.51.100.7"};
  fake::S().files["/etc/quorinfo.conf"]["multi_gateway"] = "yes";
  Json::Value result;
  ASSERT_TRUE(setting.ApplyData(result));
  EXPECT_THAT(fake::JournalOf({"QUORNetDNSListSet", "QLIBCFileSetKeyValue", "QLIBCExec"}),
              IsEmpty());
}

TEST_F(ApplyTest, NameServerLeftOutKeepsWhatAnotherRequestWrote) {
  fake::S().files["/etc/quorinfo.conf"]["dns_mode"] = "static";
  fake::Request request(J(R"({"dns_primary": "198.51.100.7"})"));
  CommonSetting setting(&request, &response);
  ASSERT_TRUE(setting.CheckData());
  fake::S().dns = {"192.0.2.53", "8.8.8.8"};
  Json::Value result;
  ASSERT_TRUE(setting.ApplyData(result));
  EXPECT_THAT(fake::JournalOf({"QUORNetDNSListSet"}),
              ElementsAre(R"(QUORNetDNSListSet(["198.51.100.7", "8.8.8.8"]))"));
}

TEST_F(ApplyTest, HostNameDecisionOfTheCheckGivesTheMaskAndTheRename) {
  // The name changes between the check and the hold; the mask and the
  // rename agree with each other whatever the name is by then.
  struct Case {
    const char* params;
    const char* renamedTo;
    std::vector<std::string> calls;
    const char* finalName;
  } cases[] = {
      {R"({"server_name": "nas"})", "nas",
       {"PreventServiceRestart(0x200000)", R"(QUORLnxSetHostname("nas"))",
        "QLIBNetService(0x200000, 3, {0, 2, 0, 0})"},
       "nas"},
      {R"({"server_name": "appliance"})", "other", {"PreventServiceRestart(0x0)"}, "other"},
      {R"({"dns_manual": false})", "other", {"PreventServiceRestart(0x0)"}, "other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    fake::Reset();
    fake::Request request(J(c.params));
    fake::Response r;
    CommonSetting setting(&request, &r);
    ASSERT_TRUE(setting.CheckData());
    fake::S().hostname = c.renamedTo;
    fake::ClearJournal();
    Json::Value result;
    ASSERT_TRUE(setting.ApplyData(result));
    // The host name is not read again under the hold.
    EXPECT_EQ(c.calls, fake::JournalOf({"PreventServiceRestart", "QUORLnxSetHostname",
                                        "QLIBNetService", "QUORLnxGetHostname"}));
    EXPECT_EQ(c.finalName, fake::S().hostname);
  }
}

TEST_F(ApplyTest, RereadThatFailsAnswersNothingAndKeepsTheLoadedValue) {
  const std::string checkPrimary = "common_setting.cc check dns_primary: 192.0.2.53 -> 198.51.100.7";
  const std::string renamed = "common_setting.cc check server_name: appliance -> nas";
  const std::string written = R"(QUORNetDNSListSet(["198.51.100.7", "192.0.2.54"]))";
  struct Case {
    const char* name;
    const char* dnsMode;
    bool domainMember;
    const char* params;
    std::vector<std::pair<const char*, std::vector<int>>> script;
    std::vector<fake::Answer> answers;
    std::vector<std::string> logs;
    std::vector<std::string> writes;
  } cases[] = {
      // The secondary the request left out is written as loaded, not lost.
      {"list not allocated", "static", false, R"({"dns_primary": "198.51.100.7"})",
       {{"QLIBCSzListAlloc", {0, -1}}}, {Result(false)}, {checkPrimary}, {written}},
      {"name servers not read", "static", false, R"({"dns_primary": "198.51.100.7"})",
       {{"QUORNetDNSListGet", {0, -1}}}, {Result(false)}, {checkPrimary}, {written}},
      // A domain member's name servers stay untouched.
      {"domain query fails", "static", true,
       R"({"server_name": "nas", "dns_primary": "198.51.100.7"})", {{"WINIQuery1", {0, -1}}},
       {Result(true)}, {renamed, checkPrimary},
       {R"(QUORLnxSetHostname("nas"))", R"(QUORWinJoin1(0, "WORKGROUP", "", ""))"}},
      // Answered and logged once, by the load; the leave logs its own line.
      {"domain query fails at the load too", "auto", true, R"({"server_name": "nas"})",
       {{"WINIQuery1", {-1, -1, -1}}}, {fake::Error(4300), Result(false)},
       {"common_setting.cc Failed to get domain info.[0x0123 fake.c:42]", renamed,
        "common_setting.cc get domain info failed [0x0123 fake.c:42]"},
       {R"(QUORLnxSetHostname("nas"))"}},
      // Loaded: automatic mode, both switches off. Read as on, the failed
      // checks would write the list and switch multiple gateways off, and
      // skip ARP-ignore as already on.
      {"switch checks fail", "auto", false,
       R"({"dns_primary": "198.51.100.7", "arp_ignore": true, "multi_gateway": false})",
       {{"QLIBCFileCheckKeyValue", {0, 0, 0, 0, 0, -1, -1, -1}}}, {Result(false)},
       {checkPrimary},
       {R"(QLIBCFileSetKeyValue("/etc/quorinfo.conf", "arp_ignore", "yes", "%s=\"%s\"\n"))"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::Reset();
    fake::S().files["/etc/quorinfo.conf"]["dns_mode"] = c.dnsMode;
    if (c.domainMember) {
      fake::S().files["/etc.defaults/quorinfo.conf"]["supportdomain"] = "yes";
      fake::S().domainJoined = fake::S().domainOnline = 1;
    }
    for (const auto& s : c.script) {
      for (int v : s.second) fake::Script(s.first, {v});
    }
    fake::Request request(J(c.params));
    fake::Response r;
    Set(&request, &r);
    EXPECT_EQ(c.answers, r.answers);
    EXPECT_EQ(c.logs, Logged());
    EXPECT_EQ(c.writes, fake::JournalOf({"QUORLnxSetHostname", "QUORNetDNSModeSet",
                                         "QUORNetDNSListSet", "QLIBCFileSetKeyValue",
                                         "QUORWinJoin1"}));
  }
}

TEST_F(ApplyTest, WithoutAPassedCheckNothingIsApplied) {
  fake::Request request;
  CommonSetting setting(&request, &response);
  ASSERT_TRUE(setting.LoadData());
  const size_t loaded = fake::journal().size();
  Json::Value result(7);
  EXPECT_FALSE(setting.ApplyData(result));
  EXPECT_THAT(response.answers, ElementsAre(fake::Error(4300)));
  EXPECT_EQ(loaded, fake::journal().size());
  EXPECT_EQ(Json::Value(7), result);
}

TEST_F(ApplyTest, FailedCheckNeverTakesTheHold) {
  fake::Request request(J(R"({"server_name": "bad_name"})"));
  Set(&request, &response);
  EXPECT_THAT(response.answers, ElementsAre(fake::Error(4302)));
  EXPECT_THAT(fake::JournalOf({"WaitServiceRestart", "PreventServiceRestart"}), IsEmpty());
}

TEST_F(ApplyTest, ExceptionFromTheLibraryReleasesTheHoldAndTheHook) {
  fake::Script("QLIBCFileSetKeyValue", {fake::kThrow});
  fake::Request request(J(R"({"server_name": "nas", "arp_ignore": true})"));
  EXPECT_THROW(Set(&request, &response), std::bad_alloc);
  EXPECT_THAT(fake::JournalOf({"AllowServiceRestart", "~ArpIgnoreChangeHook"}),
              ElementsAre("~ArpIgnoreChangeHook()", "AllowServiceRestart()"));
  EXPECT_THAT(response.answers, IsEmpty());
}

}  // namespace
