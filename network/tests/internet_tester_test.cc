#include <string>
#include <vector>

#include "internet_tester.h"
#include "module_test_support.h"
#include "network_api.h"

namespace {

using testing::ElementsAre;

class InternetTesterTest : public ModuleTest {};

std::string PingOf(const std::string& host) {
  return "QLIBCExec(\"ping\", \"" + host + "\", \"-c2\", \"-W3\")";
}

std::string FailedPing(const std::string& host) {
  return "internet_tester.cc Failed to do command 'ping " + host + " -c 2 -W 3'";
}

// The hosts of the build; the tests only script which of them answer.
const std::vector<std::string> kHosts = {NET_INTERNET_HOST1, NET_INTERNET_HOST2,
                                         NET_INTERNET_HOST3};

TEST_F(InternetTesterTest, Outcomes) {
  const std::string dns = "192.0.2.53";
  // Longer than a host name's buffer: what the platform answers is pinged whole.
  const std::string longDns = "2001:db8:aaaa:bbbb:cccc:dddd:eeee:ffff%" + std::string(40, 'x');
  struct Case {
    const char* name;
    std::string dnsText;
    std::vector<std::string> reachable;
    int dnsResult;
    std::vector<fake::Answer> answers;
    std::vector<std::string> pings;
    std::vector<std::string> logs;
  } cases[] = {
      {"first public host answers", dns, {dns, kHosts[0], kHosts[1]}, 0,
       {fake::Success(Json::Value())}, {PingOf(dns), PingOf(kHosts[0])}, {}},
      {"only the third answers", dns, {dns, kHosts[2]}, 0, {fake::Success(Json::Value())},
       {PingOf(dns), PingOf(kHosts[0]), PingOf(kHosts[1]), PingOf(kHosts[2])},
       {FailedPing(kHosts[0]), FailedPing(kHosts[1])}},
      {"none answers", dns, {dns}, 0, {fake::Error(4305)},
       {PingOf(dns), PingOf(kHosts[0]), PingOf(kHosts[1]), PingOf(kHosts[2])},
       {FailedPing(kHosts[0]), FailedPing(kHosts[1]), FailedPing(kHosts[2])}},
      {"name server silent", dns, {kHosts[0]}, 0, {fake::Error(4304)}, {PingOf(dns)},
       {FailedPing(dns), "internet_tester.cc Failed to ping DNS [192.0.2.53]"}},
      {"name server unknown", dns, {dns, kHosts[0]}, -1, {fake::Error(4300)}, {}, {}},
      {"a long name server text is pinged whole", longDns, {longDns, kHosts[0]}, 0,
       {fake::Success(Json::Value())}, {PingOf(longDns), PingOf(kHosts[0])}, {}},
      {"empty name server is pinged and fails", "", {kHosts[0]}, 0, {fake::Error(4304)},
       {PingOf("")}, {FailedPing(""), "internet_tester.cc Failed to ping DNS []"}},
      {"name server that reads as an option is not run", "-fq", {"-fq", kHosts[0]}, 0,
       {fake::Error(4304)}, {}, {FailedPing("-fq"), "internet_tester.cc Failed to ping DNS [-fq]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::Reset();
    fake::S().dnsForTest = c.dnsText;
    fake::S().reachable = c.reachable;
    fake::Script("QUORNetDNSGet", {c.dnsResult});
    fake::Request request(J(R"({"server_name": "ignored"})"));
    fake::Response r;
    TestInternet(&request, &r);
    EXPECT_EQ(c.answers, r.answers);
    EXPECT_EQ(c.pings, fake::JournalOf({"QLIBCExec"}));
    EXPECT_EQ(c.logs, Logged());
    EXPECT_EQ(std::vector<std::string>{"QUORNetDNSGet(1024)"}, fake::JournalOf({"QUORNetDNSGet"}));
    EXPECT_TRUE(request.fetched.empty());
  }
}

TEST_F(InternetTesterTest, PingAnswersZeroOrMinusOne) {
  InternetTester tester(nullptr, &response);
  fake::S().reachable = {"192.0.2.1"};
  EXPECT_EQ(0, tester.Ping("192.0.2.1"));
  EXPECT_EQ(-1, tester.Ping("192.0.2.2"));
  // Only a negative run is no answer.
  fake::Script("QLIBCExec", {3});
  EXPECT_EQ(0, tester.Ping("192.0.2.2"));
  EXPECT_EQ(-1, tester.Ping("--help"));
  EXPECT_THAT(fake::JournalOf({"QLIBCExec"}), ElementsAre(PingOf("192.0.2.1"), PingOf("192.0.2.2"), PingOf("192.0.2.2")));
}

}  // namespace
