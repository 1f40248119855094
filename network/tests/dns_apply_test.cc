#include <string>
#include <vector>

#include "common_setting.h"
#include "module_test_support.h"

namespace {

using quor::network::CommonSetting;

class DnsApplyTest : public ModuleTest {};

TEST_F(DnsApplyTest, ModeAndListCases) {
  const char* kAlloc = "QLIBCSzListAlloc(512)";
  const char* kModeSetFailed =
      "common_setting.cc set static_dns_server failed [0x0123 fake.c:42]";
  struct Case {
    const char* name;
    const char* mode;  // current "dns_mode"
    std::vector<std::string> servers;  // in force
    bool domainMember;
    const char* params;
    std::vector<std::pair<const char*, std::vector<int>>> script;
    bool result;
    std::vector<std::string> calls;
    std::vector<int> errors;
    std::vector<std::string> logs;
  } cases[] = {
      {"domain member changes nothing", "auto", {"192.0.2.53"}, true,
       R"({"dns_manual": true, "dns_primary": "198.51.100.7", "dns_secondary": "8.8.8.8"})", {},
       true, {}, {}, {}},
      {"automatic stays, servers ignored", "auto", {"192.0.2.53"}, false,
       R"({"dns_primary": "198.51.100.7"})", {}, true, {}, {}, {}},
      {"manual to automatic rereads and writes no list", "static", {"192.0.2.53"}, false,
       R"({"dns_manual": false, "dns_primary": "198.51.100.7"})", {}, true,
       {R"(QUORNetDNSModeSet("auto"))", kAlloc, "QUORNetDNSListGet()"}, {}, {}},
      {"failed switch to automatic still rereads", "static", {"192.0.2.53"}, false,
       R"({"dns_manual": false})", {{"QUORNetDNSModeSet", {-1}}}, false,
       {R"(QUORNetDNSModeSet("auto"))", kAlloc, "QUORNetDNSListGet()"}, {4300}, {kModeSetFailed}},
      {"automatic to manual with the servers in force", "auto", {"192.0.2.53", "192.0.2.54"},
       false, R"({"dns_manual": true})", {}, true, {R"(QUORNetDNSModeSet("static"))"}, {}, {}},
      {"manual, only the secondary changes", "static", {"192.0.2.53", "192.0.2.54"}, false,
       R"({"dns_secondary": "198.51.100.7"})", {}, true,
       {kAlloc, R"(QUORNetDNSListSet(["192.0.2.53", "198.51.100.7"]))",
        R"(QUORLogSet1(2, 1, 0x11801103, "", "", "", ""))"},
       {}, {}},
      {"manual, a lone secondary moves first", "static", {"192.0.2.53", "192.0.2.54"}, false,
       R"({"dns_primary": "", "dns_secondary": "198.51.100.7"})", {}, true,
       {kAlloc, R"(QUORNetDNSListSet(["198.51.100.7"]))",
        R"(QUORLogSet1(2, 1, 0x11801103, "", "", "", ""))"},
       {}, {}},
      {"manual, both emptied", "static", {"192.0.2.53", "192.0.2.54"}, false,
       R"({"dns_primary": "", "dns_secondary": ""})", {}, true,
       {kAlloc, "QUORNetDNSListSet([])", R"(QUORLogSet1(2, 1, 0x11801103, "", "", "", ""))"},
       {}, {}},
      {"manual, an IPv6 server in other letters is written as asked", "static", {"2001:db8::53"}, false,
       R"({"dns_primary": "2001:DB8::53"})", {}, true,
       {kAlloc, R"(QUORNetDNSListSet(["2001:DB8::53"]))",
        R"(QUORLogSet1(2, 1, 0x11801103, "", "", "", ""))"},
       {}, {}},
      {"third server stays when the first two do", "static",
       {"192.0.2.53", "192.0.2.54", "198.51.100.7"}, false,
       R"({"dns_primary": "192.0.2.53", "dns_secondary": "192.0.2.54"})", {}, true, {}, {}, {}},
      {"third server dropped when one of the first two changes", "static",
       {"192.0.2.53", "192.0.2.54", "198.51.100.7"}, false, R"({"dns_primary": "8.8.8.8"})",
       {}, true,
       {kAlloc, R"(QUORNetDNSListSet(["8.8.8.8", "192.0.2.54"]))",
        R"(QUORLogSet1(2, 1, 0x11801103, "", "", "", ""))"},
       {}, {}},
      {"failed switch to manual, list still written", "auto", {"192.0.2.53"}, false,
       R"({"dns_manual": true, "dns_primary": "198.51.100.7"})", {{"QUORNetDNSModeSet", {-1}}},
       true,
       {R"(QUORNetDNSModeSet("static"))", kAlloc, R"(QUORNetDNSListSet(["198.51.100.7"]))",
        R"(QUORLogSet1(2, 1, 0x11801103, "", "", "", ""))"},
       {4300}, {kModeSetFailed}},
      {"failed switch to manual, servers unchanged", "auto", {"192.0.2.53"}, false,
       R"({"dns_manual": true})", {{"QUORNetDNSModeSet", {-1}}}, false,
       {R"(QUORNetDNSModeSet("static"))"}, {4300}, {kModeSetFailed}},
      {"list write fails, no event", "static", {"192.0.2.53"}, false,
       R"({"dns_primary": "198.51.100.7"})", {{"QUORNetDNSListSet", {-1}}}, false,
       {kAlloc, R"(QUORNetDNSListSet(["198.51.100.7"]))"}, {4300},
       {"common_setting.cc Fail to Set DNS.[0x0123 fake.c:42]"}},
      {"list allocation fails", "static", {"192.0.2.53"}, false,
       R"({"dns_primary": "198.51.100.7"})", {{"QLIBCSzListAlloc", {-1}}}, false, {kAlloc}, {4301},
       {"common_setting.cc Fail to alloc list[0x0123 fake.c:42]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::Reset();
    fake::S().files["/etc/quorinfo.conf"]["dns_mode"] = c.mode;
    fake::S().dns = c.servers;
    fake::S().addresses.push_back("2001:DB8::53");
    if (c.domainMember) {
      fake::S().files["/etc.defaults/quorinfo.conf"]["supportdomain"] = "yes";
      fake::S().domainJoined = fake::S().domainOnline = 1;
    }
    fake::Request request(J(c.params));
    fake::Response r;
    CommonSetting setting(&request, &r);
    ASSERT_TRUE(setting.CheckData());
    fake::ClearJournal();
    for (const auto& s : c.script) {
      for (int v : s.second) fake::Script(s.first, {v});
    }
    EXPECT_EQ(c.result, setting.DNSApply());
    EXPECT_EQ(c.calls, fake::JournalOf({"QLIBCSzListAlloc", "QUORNetDNS", "QUORLogSet1"}));
    EXPECT_EQ(c.errors, r.ErrorCodes());
    EXPECT_EQ(c.logs, Logged());
  }
}

}  // namespace
