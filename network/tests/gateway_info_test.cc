#include <string>
#include <vector>

#include "common_setting.h"
#include "module_test_support.h"

namespace {

using quor::network::CommonSetting;
using testing::ElementsAre;

class GatewayInfoTest : public ModuleTest {
 protected:
  Json::Value Summary() {
    CommonSetting setting(&request, &response);
    EXPECT_EQ(0, setting.getGatewayInterfaceInfo());
    return setting.GetJson()["gateway_info"];
  }
  fake::Request request;
  const Json::Value defaults =
      J(R"({"ip": "", "mask": "", "status": "", "use_dhcp": "", "ifname": ""})");
};

TEST_F(GatewayInfoTest, FailuresKeepTheDefaultsAndOnlyLog) {
  struct Case {
    const char* name;
    const char* interface;
    std::vector<std::pair<const char*, int>> script;
    const char* log;
    std::vector<std::string> calls;
    const char* pppoe = "";
  } cases[] = {
      {"interface not known", "eth0", {{"GetGatewayInterface", -1}},
       "common_setting.cc Failed to get interface",
       {"GetGatewayInterface()", "DeleteInterface(null)"}},
      {"no default gateway", "", {},
       "common_setting.cc No default gateway, try to refresh v4 gateway",
       {"GetGatewayInterface()", R"(RefreshGateway("GTYPE_V4"))", "DeleteInterface(null)"}},
      {"unknown to the platform", "wlan9", {},
       "common_setting.cc [wlan9] is unknown",
       {"GetGatewayInterface()", "QUORPPPoeIntfGet(32)", R"(CreateInterface("wlan9"))",
        "DeleteInterface(null)"}},
      {"load fails", "eth0", {{"Load", -1}},
       "common_setting.cc Failed to load data [eth0]",
       {"GetGatewayInterface()", "QUORPPPoeIntfGet(32)", R"(CreateInterface("eth0"))",
        R"(Load("eth0"))", R"(DeleteInterface("eth0"))"}},
      // The lines name the PPPoE object once it replaced the interface.
      {"PPPoE unknown to the platform", "ppp0", {}, "common_setting.cc [pppoe] is unknown",
       {"GetGatewayInterface()", "QUORPPPoeIntfGet(32)", R"(CreateInterface("pppoe"))",
        "DeleteInterface(null)"},
       "ppp0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::Reset();
    fake::S().gatewayInterface = c.interface;
    fake::S().pppoeInterface = c.pppoe;
    for (const auto& s : c.script) fake::Script(s.first, {s.second});
    EXPECT_EQ(defaults, Summary());
    EXPECT_THAT(Logged(), ElementsAre(c.log));
    EXPECT_EQ(c.calls, fake::journal());
    EXPECT_EQ(1, fake::counters().interfaceDeletes);
    EXPECT_TRUE(response.answers.empty());
  }
}

TEST_F(GatewayInfoTest, PPPoEGatewayIsReadThroughThePPPoEObject) {
  // Interface names run to 15 characters.
  for (const char* name : {"ppp0", "pppoe-uplink12"}) {
    SCOPED_TRACE(name);
    fake::Reset();
    fake::S().gatewayInterface = name;
    fake::S().pppoeInterface = name;
    fake::S().interfaces["pppoe"] = J(R"({"ifname": "ppp0", "ip": "203.0.113.5",
        "mask": "255.255.255.255", "type": "pppoe", "status": "connected", "use_dhcp": false})");
    EXPECT_EQ(fake::S().interfaces["pppoe"], Summary());
    EXPECT_THAT(fake::JournalOf({"CreateInterface"}), ElementsAre(R"(CreateInterface("pppoe"))"));
  }

  fake::Script("Load", {-1});
  EXPECT_EQ(defaults, Summary());
  EXPECT_THAT(Logged(), ElementsAre("common_setting.cc Failed to load data [pppoe]"));
}

TEST_F(GatewayInfoTest, PPPoEQueryFailingOrNamingAnotherKeepsTheName) {
  for (const char* pppoe : {"", "ppp1", "eth"}) {
    SCOPED_TRACE(pppoe);
    fake::Reset();
    fake::S().pppoeInterface = pppoe;
    Summary();
    EXPECT_THAT(fake::JournalOf({"CreateInterface"}), ElementsAre(R"(CreateInterface("eth0"))"));
  }
}

TEST_F(GatewayInfoTest, PPPoEQuerySucceedsOnlyWithZero) {
  fake::S().pppoeInterface = "eth0";
  fake::S().interfaces["pppoe"] = fake::S().interfaces["eth0"];
  for (int result : {1, -1}) {
    fake::ClearJournal();
    fake::Script("QUORPPPoeIntfGet", {result});
    Summary();
    EXPECT_THAT(fake::JournalOf({"CreateInterface"}), ElementsAre(R"(CreateInterface("eth0"))"))
        << result;
  }
  fake::ClearJournal();
  Summary();
  EXPECT_THAT(fake::JournalOf({"CreateInterface"}), ElementsAre(R"(CreateInterface("pppoe"))"));
}

TEST_F(GatewayInfoTest, MissingMembersBecomeNullAndExtraOnesAreDropped) {
  fake::S().interfaces["eth0"] = J(R"({"ifname": "eth0", "ip": "192.0.2.10", "mtu": 1500})");
  EXPECT_EQ(J(R"({"ifname": "eth0", "ip": "192.0.2.10", "mask": null, "type": null,
                  "status": null, "use_dhcp": null})"),
            Summary());
  // Six members, as many as the summary's, one of them another.
  fake::S().interfaces["eth0"] = J(R"({"ifname": "eth0", "ip": "192.0.2.10", "mask": "255.255.255.0",
                                       "mtu": 1500, "status": "connected", "use_dhcp": true})");
  EXPECT_EQ(J(R"({"ifname": "eth0", "ip": "192.0.2.10", "mask": "255.255.255.0", "type": null,
                  "status": "connected", "use_dhcp": true})"),
            Summary());
}

TEST_F(GatewayInfoTest, DataThatIsNotAnObjectLacksEveryMember) {
  fake::S().interfaces["eth0"] = Json::Value("eth0");
  EXPECT_EQ(J(R"({"ifname": null, "ip": null, "mask": null, "type": null,
                  "status": null, "use_dhcp": null})"),
            Summary());
}

TEST_F(GatewayInfoTest, SecondLoadLeavesOnlyItsOwnMembers) {
  CommonSetting setting(&request, &response);
  setting.getGatewayInterfaceInfo();
  ASSERT_TRUE(setting.GetJson()["gateway_info"].isMember("type"));
  fake::S().gatewayInterface = "";
  setting.getGatewayInterfaceInfo();
  EXPECT_EQ(defaults, setting.GetJson()["gateway_info"]);
}

}  // namespace
