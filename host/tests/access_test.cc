// Who calls, over HTTP against a server of the test modules: sign-in with
// a password through a PAM stack of the test's own, the session's cookie
// and its ends, roles from a table, named tokens and their scopes, and the
// audit line of each.
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "audit.h"
#include "http_client.h"
#include "json_util.h"
#include "pam_fixture.h"
#include "test_modules.h"
#include "token_store.h"

namespace quor::host {
namespace {

using test::Exchange;
using test::HttpReply;
using test::J;
using test::Request;

const char kSameOrigin[] = "Sec-Fetch-Site: same-origin\r\n";
const char kRefused[] = R"({"success":false,"error":{"code":119,"errors":[{"code":119}]}})";

std::string Entry(const std::string& method) {
  return "/webapi/entry.cgi?api=QUOR.Test.Settings&version=1&method=" + method;
}

// The audit lines said meanwhile, and a wait for one.
class Said {
 public:
  Said() {
    SetAuditSink([this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(line);
      changed_.notify_all();
    });
  }
  ~Said() { SetAuditSink(nullptr); }
  bool Await(const std::string& part) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return Has(part); });
  }
  bool Saw(const std::string& part) {
    std::lock_guard<std::mutex> lock(mutex_);
    return Has(part);
  }
  std::vector<std::string> All() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  bool Has(const std::string& part) const {
    for (const std::string& line : lines_)
      if (line.find(part) != std::string::npos) return true;
    return false;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

class AccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pam_.ready()) GTEST_SKIP() << "no pam_matrix (libpam-wrapper) here";
    options_.access.passwords = true;
    options_.access.pamConfDir = pam_.dir();
    options_.access.roleOf = [this](const std::string& account) {
      std::lock_guard<std::mutex> lock(rolesMutex_);
      const auto found = roles_.find(account);
      return found == roles_.end() ? Role::kNone : found->second;
    };
    options_.access.roleCheck = std::chrono::milliseconds(50);
  }
  void Start() { ASSERT_TRUE(server_ = test::StartTestServer(options_, &port_)); }
  void SetRole(const std::string& account, Role role) {
    std::lock_guard<std::mutex> lock(rolesMutex_);
    roles_[account] = role;
  }

  HttpReply Send(const std::string& method, const std::string& target, const std::string& headers = kSameOrigin,
                 const std::string& body = "", const char* from = nullptr) {
    return Exchange(test::ConnectTcp(port_, from), Request(method, target, headers, body));
  }
  HttpReply SignIn(const std::string& account, const std::string& password, const char* from = nullptr) {
    Json::Value body;
    body["account"] = account;
    body["password"] = password;
    return Send("POST", "/webapi/session", std::string(kSameOrigin) + "Content-Type: application/json\r\n",
                WriteJson(body), from);
  }
  // The cookie header for the session a sign-in's answer handed out.
  static std::string CookieOf(const HttpReply& reply) {
    const std::string prefix = "Set-Cookie: __Host-quor-session=";
    const size_t at = reply.headers.find(prefix);
    if (at == std::string::npos) return "";
    const size_t end = reply.headers.find(';', at);
    return "Cookie: __Host-quor-session=" + reply.headers.substr(at + prefix.size(), end - at - prefix.size()) +
           "\r\n";
  }

  test::PamStack pam_;
  ServerOptions options_;
  std::mutex rolesMutex_;
  std::map<std::string, Role> roles_ = {{"alice", Role::kAdministrator}, {"bob", Role::kViewer}};
  std::unique_ptr<Server> server_;
  uint16_t port_ = 0;
};

TEST_F(AccessTest, AnAdministratorChangesAViewerReadsAndTestsEachByTheirSession) {
  Said said;
  Start();
  EXPECT_EQ(J(R"({"success":true,"data":{"signed_in":false,"password_sign_in":true}})"),
            Send("GET", "/webapi/session").json);
  EXPECT_EQ(J(kRefused), Send("GET", Entry("get")).json);

  const HttpReply alice = SignIn("alice", "alice-secret");
  ASSERT_EQ(200, alice.status) << alice.body;
  const std::string cookie = CookieOf(alice);
  ASSERT_EQ(22u + std::string("Cookie: __Host-quor-session=\r\n").size(), cookie.size()) << alice.headers;
  EXPECT_NE(std::string::npos, alice.headers.find("; Path=/; Secure; HttpOnly; SameSite=Strict\r\n")) << alice.headers;
  const Json::Value admin = J(R"({"signed_in":true,"via":"session","account":"alice","role":"administrator",
                                  "password_sign_in":true,"idle_limit":900,"absolute_limit":28800})");
  EXPECT_EQ(admin, alice.json["data"]);
  EXPECT_TRUE(said.Saw("sign-in of account alice (administrator) from 127.0.0.1"));
  EXPECT_EQ(admin, Send("GET", "/webapi/session", kSameOrigin + cookie).json["data"]);
  ASSERT_EQ(200, Send("GET", Entry("set") + "&server_name=appliance", kSameOrigin + cookie).status);
  const HttpReply set = Send("GET", Entry("set") + "&server_name=box2", kSameOrigin + cookie);
  EXPECT_EQ(200, set.status) << set.body;
  EXPECT_TRUE(said.Saw(R"(set by account alice from 127.0.0.1 (QUOR.Test.Settings, code 0): server_name "appliance" -> "box2")"));

  const HttpReply bob = SignIn("bob", "bob-secret");
  ASSERT_EQ(200, bob.status) << bob.body;
  EXPECT_EQ("viewer", bob.json["data"]["role"].asString());
  const std::string viewer = kSameOrigin + CookieOf(bob);
  EXPECT_EQ("box2", Send("GET", Entry("get"), viewer).json["data"]["server_name"].asString());
  EXPECT_EQ(J(R"({"success":true,"data":null})"), Send("GET", Entry("test_internet"), viewer).json);
  const HttpReply refused = Send("GET", Entry("set") + "&server_name=box3", viewer);
  EXPECT_EQ(403, refused.status);
  EXPECT_EQ(J(R"({"success":false,"error":{"code":123,"errors":[{"code":123}]}})"), refused.json);
  EXPECT_TRUE(said.Saw("refused account bob (viewer) from 127.0.0.1: QUOR.Test.Settings set needs an administrator"));
  EXPECT_EQ("box2", Send("GET", Entry("get"), viewer).json["data"]["server_name"].asString());

  // Sign-out ends the session on the host: the cookie, kept, is refused.
  const HttpReply out = Send("DELETE", "/webapi/session", kSameOrigin + cookie);
  EXPECT_EQ(200, out.status);
  EXPECT_NE(std::string::npos,
            out.headers.find("Set-Cookie: __Host-quor-session=; Path=/; Secure; HttpOnly; SameSite=Strict; Max-Age=0\r\n"))
      << out.headers;
  EXPECT_FALSE(out.json["data"]["signed_in"].asBool());
  EXPECT_TRUE(said.Saw("sign-out of account alice from 127.0.0.1"));
  EXPECT_EQ(J(kRefused), Send("GET", Entry("get"), kSameOrigin + cookie).json);
  for (const std::string& line : said.All()) EXPECT_EQ(std::string::npos, line.find("secret")) << line;
}

// A wrong password, an unknown account, one of no role, one the stack lets
// use another service only, an empty password or a name PAM is never
// given: one answer for all, and each line says why.
TEST_F(AccessTest, EveryRefusedSignInGetsTheAnswerOfAWrongPassword) {
  Said said;
  Start();
  const struct {
    std::string account, password, why;
  } cases[] = {
      {"alice", "bob-secret", "sign-in refused for account alice from 127.0.0.1: Authentication failure"},
      {"mallory", "x", "sign-in refused for account mallory from 127.0.0.1: Authentication failure"},
      {"carol", "carol-secret", "sign-in refused for account carol from 127.0.0.1: in neither quor-admin nor quor-viewer"},
      {"dave", "dave-secret", "sign-in refused for account dave from 127.0.0.1: Permission denied"},
      {"alice", "", "sign-in refused for account alice from 127.0.0.1: no valid account or password"},
      {"a b", "alice-secret", "sign-in refused for account a?b from 127.0.0.1: no valid account or password"},
  };
  for (const auto& c : cases) {
    const HttpReply reply = SignIn(c.account, c.password);
    EXPECT_EQ(401, reply.status) << c.account;
    EXPECT_EQ(WriteJson(J(kRefused)) + "\n", reply.body) << c.account;
    EXPECT_EQ(std::string::npos, reply.headers.find("Set-Cookie")) << c.account;
    EXPECT_TRUE(said.Saw(c.why)) << c.why;
  }
  // A form body too; anything but account and password is refused as malformed.
  const std::string form = std::string(kSameOrigin) + "Content-Type: application/x-www-form-urlencoded\r\n";
  EXPECT_EQ(200, Send("POST", "/webapi/session", form, "account=alice&password=alice-secret").status);
  EXPECT_EQ(400, Send("POST", "/webapi/session", form, "account=alice&password=x&password=y").status);
  EXPECT_EQ(400, Send("POST", "/webapi/session", form, "account=alice&password=x&role=administrator").status);
  EXPECT_EQ(415, Send("POST", "/webapi/session", kSameOrigin + std::string("Content-Type: text/plain\r\n"), "x").status);
  EXPECT_EQ(405, Send("PUT", "/webapi/session").status);
}

// Wrong passwords count per account and per address: past the count even
// the right password of that account is refused unasked, from any address,
// while another account goes on.
TEST_F(AccessTest, WrongPasswordsAreThrottledByAccountAndByAddress) {
  options_.access.passwordThrottle.refuseAfter = 2;
  Said said;
  Start();
  EXPECT_EQ(401, SignIn("alice", "wrong", "127.0.0.5").status);
  EXPECT_EQ(401, SignIn("alice", "wrong", "127.0.0.6").status);
  const HttpReply refused = SignIn("alice", "alice-secret", "127.0.0.7");
  EXPECT_EQ(429, refused.status);
  EXPECT_EQ(121, refused.json["error"]["code"].asInt());
  EXPECT_NE(std::string::npos, refused.headers.find("Retry-After: ")) << refused.headers;
  EXPECT_FALSE(said.Saw("sign-in of account alice"));
  EXPECT_EQ(200, SignIn("bob", "bob-secret", "127.0.0.7").status);
  // The address's own count: two wrong ones from .8, for two other accounts.
  EXPECT_EQ(401, SignIn("carol", "wrong", "127.0.0.8").status);
  EXPECT_EQ(401, SignIn("dave", "wrong", "127.0.0.8").status);
  EXPECT_EQ(429, SignIn("bob", "bob-secret", "127.0.0.8").status);
  EXPECT_EQ(200, SignIn("bob", "bob-secret", "127.0.0.9").status);
}

// The wait of a wrong password holds its connection alone: another
// account's sign-in and the right password of the held one go on.
TEST_F(AccessTest, AHeldWrongPasswordHoldsNobodyElse) {
  options_.access.passwordThrottle.freeFailures = 1;
  options_.access.passwordThrottle.step = std::chrono::milliseconds(60000);
  options_.access.passwordThrottle.maxDelay = std::chrono::milliseconds(60000);
  Said said;
  Start();
  EXPECT_EQ(401, SignIn("alice", "wrong", "127.0.0.5").status);
  auto held = std::async(std::launch::async, [this] { return SignIn("alice", "wrong", "127.0.0.6"); });
  // Held from here on: a stop before the host has the request would refuse
  // its connection instead.
  ASSERT_TRUE(said.Await("sign-in refused for account alice from 127.0.0.6"));
  EXPECT_EQ(200, SignIn("bob", "bob-secret", "127.0.0.6").status);
  EXPECT_EQ(200, SignIn("alice", "alice-secret", "127.0.0.7").status);
  EXPECT_EQ(std::future_status::timeout, held.wait_for(std::chrono::seconds(0)));
  server_.reset();  // a stop answers what it holds
  EXPECT_EQ(401, held.get().status);
}

// A cookie goes with anything its browser sends, so a request with it, and
// a sign-in, must show it comes from the page itself.
TEST_F(AccessTest, ACookieRequestMustComeFromThePage) {
  Start();
  const std::string cookie = CookieOf(SignIn("alice", "alice-secret"));
  ASSERT_FALSE(cookie.empty());
  const struct {
    std::string headers;
    int status;
  } cases[] = {
      {kSameOrigin, 200},
      {"Sec-Fetch-Site: none\r\n", 200},
      {"Origin: http://localhost\r\n", 200},
      {"", 403},
      {"Sec-Fetch-Site: same-site\r\n", 403},
      {"Sec-Fetch-Site: cross-site\r\n", 403},
      {"Origin: http://localhost:1\r\n", 403},
      {"Origin: null\r\n", 403},
  };
  for (const auto& c : cases) {
    for (const std::string& target : {Entry("get"), std::string("/webapi/session")}) {
      const HttpReply reply = Send("GET", target, c.headers + cookie);
      EXPECT_EQ(c.status, reply.status) << target << " " << c.headers;
      if (c.status == 403) {
        EXPECT_EQ(130, reply.json["error"]["code"].asInt()) << target << " " << c.headers;
      }
    }
  }
  const std::string json = "Content-Type: application/json\r\n";
  const std::string body = R"({"account":"alice","password":"alice-secret"})";
  EXPECT_EQ(403, Send("POST", "/webapi/session", json, body).status);
  EXPECT_EQ(403, Send("POST", "/webapi/session", "Origin: http://elsewhere.example\r\n" + json, body).status);
  EXPECT_EQ(403, Send("DELETE", "/webapi/session", cookie).status);
  EXPECT_EQ(200, Send("GET", Entry("get"), kSameOrigin + cookie).status);  // not signed out by it
}

TEST_F(AccessTest, ASessionEndsWhenItsAccountsRoleChangesOrItIsIdle) {
  options_.access.sessions.idle = std::chrono::seconds(1);
  Said said;
  Start();
  const std::string alice = kSameOrigin + CookieOf(SignIn("alice", "alice-secret"));
  const std::string bob = kSameOrigin + CookieOf(SignIn("bob", "bob-secret"));
  ASSERT_EQ(200, Send("GET", Entry("get"), alice).status);
  SetRole("alice", Role::kViewer);
  ASSERT_TRUE(said.Await("session of account alice from 127.0.0.1 ended: its role changed from administrator to "
                         "viewer"));
  EXPECT_EQ(401, Send("GET", Entry("get"), alice).status);
  // Idle past its limit: ended by the host's sweep, then refused; asking
  // who it is clears the cookie.
  ASSERT_TRUE(said.Await("session of account bob from 127.0.0.1 ended: idle for 1 s"));
  EXPECT_EQ(401, Send("GET", Entry("get"), bob).status);
  const HttpReply who = Send("GET", "/webapi/session", bob);
  EXPECT_FALSE(who.json["data"]["signed_in"].asBool());
  EXPECT_NE(std::string::npos, who.headers.find("Set-Cookie: __Host-quor-session=; ")) << who.headers;
}

// A stack that does not answer holds its thread, never the client: the
// sign-in is answered busy at its time limit, and the next one goes on
// once the stack does.
TEST_F(AccessTest, AStackThatHangsIsAnsweredBusyInTime) {
  options_.access.pamService = "quor-webapi-held";
  options_.access.pamTimeout = std::chrono::milliseconds(200);
  Start();
  SetRole("erin", Role::kAdministrator);
  const HttpReply busy = SignIn("erin", "erin-secret");
  EXPECT_EQ(503, busy.status);
  EXPECT_EQ(120, busy.json["error"]["code"].asInt());
  pam_.Open();
  EXPECT_EQ(200, SignIn("erin", "erin-secret").status);
}

TEST_F(AccessTest, NamedTokensActByTheirScopeUntilTheirFileGoes) {
  const std::string dir = pam_.dir() + "/tokens";
  std::string fleet, monitor, error;
  ASSERT_TRUE(MakeNamedToken(dir, "fleet", true, &fleet, &error)) << error;
  ASSERT_TRUE(MakeNamedToken(dir, "monitor", false, &monitor, &error)) << error;
  options_.access.passwords = false;
  options_.access.tokenDir = dir;
  options_.token = "Zq3-w8_rT5yU1iO0pA9sD2fG7hJ4kL6x";
  options_.access.tokenFileName = "token";
  Said said;
  Start();
  const auto bearer = [](const std::string& token) { return "Authorization: Bearer " + token + "\r\n"; };
  EXPECT_EQ(J(R"({"signed_in":true,"via":"token","token":"monitor","role":"viewer","password_sign_in":false})"),
            Send("GET", "/webapi/session", bearer(monitor)).json["data"]);
  EXPECT_EQ(200, Send("GET", Entry("get"), bearer(monitor)).status);
  EXPECT_EQ(403, Send("GET", Entry("set") + "&dns_manual=true", bearer(monitor)).status);
  EXPECT_TRUE(said.Saw("refused token monitor (viewer) from 127.0.0.1: QUOR.Test.Settings set needs an administrator"));
  EXPECT_EQ(200, Send("GET", Entry("set") + "&dns_manual=true", bearer(fleet)).status);
  EXPECT_TRUE(said.Saw("set by token fleet from 127.0.0.1 (QUOR.Test.Settings, code 0): dns_manual false -> true"));
  EXPECT_EQ(200, Send("GET", Entry("set") + "&dns_manual=false", bearer(*options_.token)).status);
  EXPECT_TRUE(said.Saw("set by token token from 127.0.0.1 (QUOR.Test.Settings, code 0): dns_manual true -> false"));
  // Password sign-in is off on this host.
  EXPECT_EQ(404, SignIn("alice", "alice-secret").status);

  ASSERT_EQ(0, unlink((dir + "/monitor").c_str()));
  ASSERT_TRUE(said.Await("token monitor revoked: its file left " + dir));
  EXPECT_EQ(J(kRefused), Send("GET", Entry("get"), bearer(monitor)).json);
  EXPECT_EQ(200, Send("GET", Entry("get"), bearer(fleet)).status);
}

// The accounts' roles are looked up on a thread of their own: one that the
// user database holds up holds up no token's revocation.
TEST_F(AccessTest, ARoleLookupThatHangsHoldsUpNoRevocation) {
  const std::string dir = pam_.dir() + "/tokens";
  std::string monitor, error;
  ASSERT_TRUE(MakeNamedToken(dir, "monitor", false, &monitor, &error)) << error;
  options_.access.tokenDir = dir;
  struct Lookup {
    std::mutex mutex;
    std::condition_variable changed;
    bool hold = false, held = false;
  };
  const auto lookup = std::make_shared<Lookup>();
  options_.access.roleOf = [lookup](const std::string& account) {
    std::unique_lock<std::mutex> lock(lookup->mutex);
    lookup->held = lookup->hold;
    lookup->changed.notify_all();
    lookup->changed.wait(lock, [&] { return !lookup->hold; });
    return account == "bob" ? Role::kViewer : Role::kNone;
  };
  const auto release = [lookup] {
    std::lock_guard<std::mutex> lock(lookup->mutex);
    lookup->hold = false;
    lookup->changed.notify_all();
  };
  Said said;
  Start();
  ASSERT_EQ(200, SignIn("bob", "bob-secret").status);
  {
    std::unique_lock<std::mutex> lock(lookup->mutex);
    lookup->hold = true;
    ASSERT_TRUE(lookup->changed.wait_for(lock, std::chrono::seconds(10), [&] { return lookup->held; }));
  }
  ASSERT_EQ(0, unlink((dir + "/monitor").c_str()));
  const bool revoked = said.Await("token monitor revoked: its file left " + dir);
  release();
  EXPECT_TRUE(revoked);
}

}  // namespace
}  // namespace quor::host
