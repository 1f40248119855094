#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common_setting.h"
#include "network_api.h"
#include "module_test_support.h"

namespace {

using quor::network::CommonSetting;
using testing::ElementsAre;

constexpr const char kScript[] = "/usr/libexec/net/interface_policy_routing.sh";
constexpr const char kTool[] = "/usr/quor/sbin/quornetdtool";
// The key-value line format, as the journal spells it.
constexpr const char kLine[] = R"("%s=\"%s\"\n")";

class SwitchesTest : public ModuleTest {
 protected:
  /// A checked object whose switches are `current` and requested `wanted`.
  void Prepare(bool current, bool wanted) {
    fake::S().files["/etc/quorinfo.conf"]["arp_ignore"] = current ? "yes" : "no";
    fake::S().files["/etc/quorinfo.conf"]["multi_gateway"] = current ? "yes" : "no";
    Json::Value params;
    params["arp_ignore"] = wanted;
    params["multi_gateway"] = wanted;
    request = std::make_unique<fake::Request>(params);
    setting = std::make_unique<CommonSetting>(request.get(), &response);
    ASSERT_TRUE(setting->CheckData());
    fake::ClearJournal();
  }
  static std::string Q(const std::string& text) { return "\"" + text + "\""; }

  std::unique_ptr<fake::Request> request;
  std::unique_ptr<CommonSetting> setting;
};

TEST_F(SwitchesTest, UnchangedSwitchesTouchNothing) {
  const struct {
    bool arp, multi;  // loaded
    const char* params;
  } cases[] = {
      {false, false, R"({"arp_ignore": false, "multi_gateway": false})"},
      {true, true, R"({"arp_ignore": true, "multi_gateway": true})"},
      // Left out, each keeps its own loaded value, whatever the other's.
      {true, false, "{}"},
      {false, true, "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    fake::Reset();
    fake::S().files["/etc/quorinfo.conf"]["arp_ignore"] = c.arp ? "yes" : "no";
    fake::S().files["/etc/quorinfo.conf"]["multi_gateway"] = c.multi ? "yes" : "no";
    request = std::make_unique<fake::Request>(J(c.params));
    setting = std::make_unique<CommonSetting>(request.get(), &response);
    ASSERT_TRUE(setting->CheckData());
    fake::ClearJournal();
    EXPECT_TRUE(setting->ArpIgnoreApply());
    EXPECT_TRUE(setting->MultiGatewayApply());
    EXPECT_THAT(fake::journal(), ElementsAre(std::string("ArpIgnoreChangeHook(") +
                                                 (c.arp ? "true" : "false") + ")",
                                             "~ArpIgnoreChangeHook()"));
    EXPECT_EQ("", ArpSwitch());
  }
}

TEST_F(SwitchesTest, ArpIgnoreInBothDirectionsWithAFailureAtEachStep) {
  enum Failure { kNone, kKey, kOpen, kRun, kOpenThenKeyStays, kRunThenSwitchStays };
  for (bool on : {true, false}) {
    const std::string flag = on ? "1" : "0";
    const std::string old = on ? "0" : "1";
    const std::string value = on ? "yes" : "no";
    const std::string hook = on ? "ArpIgnoreChangeHook(true)" : "ArpIgnoreChangeHook(false)";
    const std::string pre = R"(ExecHook("arp_ignore_change", 4, )" + Q(value) + ")";
    const std::string post = R"(ExecHook("arp_ignore_change", 5, )" + Q(value) + ")";
    const auto key = [](bool yes) {
      return R"(QLIBCFileSetKeyValue("/etc/quorinfo.conf", "arp_ignore", )" +
             Q(yes ? "yes" : "no") + ", " + kLine + ")";
    };
    const std::string open = R"(fopen("/proc/sys/net/ipv4/conf/all/arp_ignore", "w"))";
    const std::string run =
        "QLIBCExec(" + Q(kScript) + ", " + Q(on ? "--webapi-start" : "--webapi-stop") + ")";
    const std::string end = "~ArpIgnoreChangeHook()";
    const std::string notOpened =
        "common_setting.cc Failed to open file [/proc/sys/net/ipv4/conf/all/arp_ignore].";
    const std::string notRun = "common_setting.cc Failed to run interface policy routing script";
    struct Case {
      Failure failure;
      std::vector<std::string> calls;
      std::vector<std::string> logs;
      std::string kernel;
      std::string key;  // "arp_ignore" in the file afterwards
    } cases[] = {
        {kNone, {hook, pre, key(on), open, run, post, end}, {}, flag, value},
        // Every failure leaves the switch as it was: in the file, which
        // "get" reads, and in the kernel.
        {kKey, {hook, pre, key(on), end},
         {"common_setting.cc Failed to set key[arp_ignore] in file[/etc/quorinfo.conf]"}, "",
         on ? "no" : "yes"},
        {kOpen, {hook, pre, key(on), open, key(!on), end}, {notOpened}, "", on ? "no" : "yes"},
        {kRun, {hook, pre, key(on), open, run, open, key(!on), end}, {notRun}, old,
         on ? "no" : "yes"},
        // What cannot be put back is logged, and answers no second error;
        // the key keeps telling the kernel's switch.
        {kOpenThenKeyStays, {hook, pre, key(on), open, key(!on), end},
         {notOpened, "common_setting.cc Failed to restore key[arp_ignore] in file[/etc/quorinfo.conf]"},
         "", value},
        {kRunThenSwitchStays, {hook, pre, key(on), open, run, open, end},
         {notRun, "common_setting.cc Failed to restore file [/proc/sys/net/ipv4/conf/all/arp_ignore]: "
                  "key[arp_ignore] stays [" + value + "]"},
         flag, value},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "on=" << on << " failure=" << c.failure);
      fake::Reset();
      Prepare(!on, on);
      if (c.failure == kKey) fake::Script("QLIBCFileSetKeyValue", {-1});
      if (c.failure == kOpen || c.failure == kOpenThenKeyStays) fake::S().arpSwitchFile.clear();
      if (c.failure == kOpenThenKeyStays) fake::Script("QLIBCFileSetKeyValue", {0, -1});
      // Any result but 0 fails the script, a positive one too.
      if (c.failure == kRun || c.failure == kRunThenSwitchStays) fake::Script("QLIBCExec", {1});
      if (c.failure == kRunThenSwitchStays) fake::Script("fopen", {0, -1});
      EXPECT_EQ(c.failure == kNone, setting->ArpIgnoreApply());
      EXPECT_EQ(c.calls, fake::journal());
      EXPECT_EQ(c.logs, Logged());
      EXPECT_EQ(c.kernel, ArpSwitch());
      EXPECT_EQ(c.key, fake::S().files["/etc/quorinfo.conf"]["arp_ignore"]);
      EXPECT_EQ(c.failure == kNone ? std::vector<int>{} : std::vector<int>{4300},
                response.ErrorCodes());
      response.answers.clear();
    }
  }
}

TEST_F(SwitchesTest, MultiGatewayInBothDirectionsWithAFailureAtEachStep) {
  std::set<std::string> failureLines;  // "common_setting.cc:LINE" of each failure
  for (bool on : {true, false}) {
    const std::string verb = on ? "enable" : "disable";
    const std::string undo = on ? "disable" : "enable";
    const auto key = [](bool yes) {
      return R"(QLIBCFileSetKeyValue("/etc/quorinfo.conf", "multi_gateway", )" +
             Q(yes ? "yes" : "no") + ", " + kLine + ")";
    };
    const std::string v4 = "QLIBCExec(" + Q(kTool) + ", " + Q("--" + verb + "-multi-gateway") + ")";
    const std::string v6 =
        "QLIBCExec(" + Q(kTool) + ", " + Q("--" + verb + "-multi-gateway-v6") + ")";
    const std::string v4Back =
        "QLIBCExec(" + Q(kTool) + ", " + Q("--" + undo + "-multi-gateway") + ")";
    struct Case {
      const char* name;
      std::vector<std::pair<const char*, int>> script;
      bool result;
      std::vector<std::string> calls;
      std::vector<std::string> logs;
      std::vector<std::string> formats;
      bool keyChanged;
    } cases[] = {
        {"all succeed", {}, true, {key(on), v4, v6}, {}, {}, true},
        {"key not written", {{"QLIBCFileSetKeyValue", -1}}, false, {key(on)},
         {"common_setting.cc Failed to set key[multi_gateway] in file[/etc/quorinfo.conf]"},
         {"%s:%d Failed to set key[%s] in file[%s]"}, false},
        // The key goes back, so "get" shows the mode the daemon kept.
        {"first run fails", {{"QLIBCExec", -1}}, false, {key(on), v4, key(!on)},
         {"common_setting.cc Failed to " + verb + " multiple gateway"},
         {"%s:%d Failed to " + verb + " multiple gateway"}, false},
        {"positive result is no failure", {{"QLIBCExec", 1}}, true, {key(on), v4, v6}, {}, {}, true},
        // The IPv4 mode already changed goes back too.
        {"IPv6 run fails", {{"QLIBCExec", 0}, {"QLIBCExec", -1}}, false,
         {key(on), v4, v6, v4Back, key(!on)},
         {"common_setting.cc Failed to " + verb + " multiple gateway for IPV6"},
         {"%s:%d Failed to " + verb + " multiple gateway for IPV6"}, false},
        // What cannot be put back is logged, and answers no second error;
        // the key keeps telling the IPv4 mode.
        {"first run fails, the key stays", {{"QLIBCExec", -1}, {"QLIBCFileSetKeyValue", 0},
                                            {"QLIBCFileSetKeyValue", -1}}, false,
         {key(on), v4, key(!on)},
         {"common_setting.cc Failed to " + verb + " multiple gateway",
          "common_setting.cc Failed to restore key[multi_gateway] in file[/etc/quorinfo.conf]"},
         {"%s:%d Failed to " + verb + " multiple gateway", "%s:%d Failed to restore key[%s] in file[%s]"},
         true},
        {"IPv6 run fails, IPv4 stays", {{"QLIBCExec", 0}, {"QLIBCExec", -1}, {"QLIBCExec", -1}}, false,
         {key(on), v4, v6, v4Back},
         {"common_setting.cc Failed to " + verb + " multiple gateway for IPV6",
          std::string("common_setting.cc Failed to restore multiple gateway: key[multi_gateway] stays [") +
              (on ? "yes" : "no") + "]"},
         {"%s:%d Failed to " + verb + " multiple gateway for IPV6",
          "%s:%d Failed to restore multiple gateway: key[multi_gateway] stays [%s]"},
         true},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << verb << ": " << c.name);
      fake::Reset();
      Prepare(!on, on);
      for (const auto& s : c.script) fake::Script(s.first, {s.second});
      EXPECT_EQ(c.result, setting->MultiGatewayApply());
      EXPECT_EQ(c.calls, fake::journal());
      EXPECT_EQ(c.logs, Logged());
      std::vector<std::string> formats;
      for (const fake::LogLine& line : fake::logs()) {
        formats.push_back(line.format);
        failureLines.insert(line.text.substr(0, line.text.find(' ')));
      }
      EXPECT_EQ(c.formats, formats);
      EXPECT_EQ((c.keyChanged ? on : !on) ? "yes" : "no",
                fake::S().files["/etc/quorinfo.conf"]["multi_gateway"]);
      EXPECT_EQ(c.result ? std::vector<int>{} : std::vector<int>{4300}, response.ErrorCodes());
      response.answers.clear();
    }
  }
  // Each failure line is written where it is detected, so each names its
  // own source line; the key's lines serve both directions.
  EXPECT_EQ(7u, failureLines.size());
}

TEST_F(SwitchesTest, AFailingSwitchAnswers4300AndTheOtherStepsStillRun) {
  // Neither key can be written (a read-only configuration): each step
  // answers its error, the set goes on and answers its result as well.
  fake::Request setRequest(J(R"({"dns_manual": true, "dns_primary": "198.51.100.7",
                                 "arp_ignore": true, "multi_gateway": true})"));
  fake::Script("QLIBCFileSetKeyValue", {-1, -1});
  Set(&setRequest, &response);
  EXPECT_EQ((std::vector<int>{4300, 4300}), response.ErrorCodes());
  ASSERT_FALSE(response.answers.empty());
  EXPECT_EQ(fake::Success(J(R"({"hostname_changed_and_join_domain": false})")),
            response.answers.back());
  EXPECT_THAT(fake::JournalOf({"QUORNetDNS", "QLIBCExec", "fopen"}),
              ElementsAre(R"(QUORNetDNSListGet())", R"(QUORNetDNSListGet())",
                          R"(QUORNetDNSModeSet("static"))", R"(QUORNetDNSListSet(["198.51.100.7", "192.0.2.54"]))"));
  EXPECT_EQ("", ArpSwitch());
  EXPECT_EQ("no", fake::S().files["/etc/quorinfo.conf"]["arp_ignore"]);
  EXPECT_EQ("no", fake::S().files["/etc/quorinfo.conf"]["multi_gateway"]);
}

}  // namespace
