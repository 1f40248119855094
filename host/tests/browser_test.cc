// Browser safety and the page files: the rules alone, then over real HTTP.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "browser_guard.h"
#include "http_client.h"
#include "json_util.h"
#include "server.h"
#include "static_files.h"
#include "test_modules.h"
#include "temp_dir.h"

namespace quor::host {
namespace {

using test::ConnectTcp;
using test::Exchange;
using test::HttpReply;
using test::J;
using test::Request;

sockaddr_in V4(const char* address) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(8080);
  inet_pton(AF_INET, address, &in.sin_addr);
  return in;
}

TEST(HostAllowedTest, LoopbackLocalhostTheArrivalAddressAndServerNamesOnly) {
  const sockaddr_in lan = V4("192.0.2.10");
  sockaddr_in6 lan6{};
  lan6.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "2001:db8::10", &lan6.sin6_addr);
  const std::vector<std::string> names = {"box.example.", "Admin.Local", "203.0.113.7", "[2001:DB8::7]"};
  struct Case {
    const char* host;
    const sockaddr* local;
    socklen_t length;
    bool allowed;
  };
  const auto* v4 = reinterpret_cast<const sockaddr*>(&lan);
  const auto* v6 = reinterpret_cast<const sockaddr*>(&lan6);
  const Case cases[] = {
      {nullptr, v4, sizeof lan, true},
      {"127.0.0.1", nullptr, 0, true},
      {"127.0.0.1:8080", nullptr, 0, true},
      {"127.10.0.3:1", nullptr, 0, true},
      {"[::1]:8080", nullptr, 0, true},
      {"[::1]", nullptr, 0, true},
      {"[::ffff:127.0.0.1]:80", nullptr, 0, true},
      {"localhost", nullptr, 0, true},
      {"LocalHost.:8080", nullptr, 0, true},
      {"192.0.2.10", v4, sizeof lan, true},
      {"192.0.2.10:8443", v4, sizeof lan, true},
      {"[2001:db8::10]:8443", v6, sizeof lan6, true},
      {"box.example", v4, sizeof lan, true},
      {"BOX.example.:8443", v4, sizeof lan, true},
      {"admin.local", nullptr, 0, true},
      {"203.0.113.7:8080", nullptr, 0, true},  // an address a NAT in front answers on
      {"[2001:db8::7]", nullptr, 0, true},
      {"203.0.113.8", nullptr, 0, false},
      // DNS rebinding: a foreign name that resolves to the appliance.
      {"attacker.example", v4, sizeof lan, false},
      {"attacker.example:8080", nullptr, 0, false},
      {"localhost.attacker.example", nullptr, 0, false},
      {"box.example.attacker.example", nullptr, 0, false},
      {"192.0.2.11", v4, sizeof lan, false},
      {"192.0.2.10", nullptr, 0, false},
      {"[2001:db8::10]", v4, sizeof lan, false},
      {"128.0.0.1", nullptr, 0, false},
      // Malformed.
      {"", nullptr, 0, false},
      {".", nullptr, 0, false},
      {"localhost:", nullptr, 0, false},
      {"localhost:80a", nullptr, 0, false},
      {"localhost:123456", nullptr, 0, false},
      {"localhost:65535", nullptr, 0, true},
      {"localhost:65536", nullptr, 0, false},
      {"localhost:+80", nullptr, 0, false},
      {"[::1", nullptr, 0, false},
      {"[::1]x", nullptr, 0, false},
      {"::1", nullptr, 0, false},
      {"user@localhost", nullptr, 0, false},
      {"local host", nullptr, 0, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.allowed, HostAllowed(c.host, c.local, c.length, names)) << (c.host ? c.host : "(none)");
}

TEST(HostAllowedTest, TheMachinesOwnNameAndItsMdnsName) {
  char own[256] = "";
  ASSERT_EQ(0, gethostname(own, sizeof own - 1));
  const std::string name = own;
  const std::string upper = [&] {
    std::string u = name;
    for (char& c : u) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return u;
  }();
  const struct {
    std::string host;
    bool allowed;
  } cases[] = {
      {name, true},
      {name + ":443", true},
      {upper + ".", true},
      {name + ".local", true},
      {upper + ".LOCAL.:8443", true},
      {name + ".attacker.example", false},
      {"x" + name, false},
      {name + ".local.attacker.example", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.allowed, HostAllowed(c.host.c_str(), nullptr, 0, {})) << c.host;
}

TEST(IsCrossSiteTest, FetchMetadataAndOrigin) {
  struct Case {
    const char* fetchSite;
    const char* origin;
    const char* host;
    bool crossSite;
    bool https = false;
  };
  const Case cases[] = {
      {nullptr, nullptr, "127.0.0.1:8080", false},  // curl, scripts
      {"same-origin", "http://127.0.0.1:8080", "127.0.0.1:8080", false},
      {"none", nullptr, "127.0.0.1:8080", false},   // typed into the address bar
      {"Same-Origin", "HTTP://LOCALHOST:8080", "localhost:8080", false},
      {nullptr, "http://box", "box:80", false},
      {"cross-site", nullptr, "127.0.0.1:8080", true},
      {"same-site", nullptr, "127.0.0.1:8080", true},  // another port of the same machine
      {"", nullptr, "127.0.0.1:8080", true},
      {nullptr, "http://127.0.0.1:9090", "127.0.0.1:8080", true},
      {nullptr, "https://127.0.0.1:8080", "127.0.0.1:8080", true},
      {nullptr, "null", "127.0.0.1:8080", true},
      {nullptr, "http://127.0.0.1:8080", nullptr, true},
      {"same-origin", "http://attacker.example", "127.0.0.1:8080", true},
      // Over HTTPS the origin's scheme is https, and its default port 443.
      {"same-origin", "https://192.0.2.10:8443", "192.0.2.10:8443", false, true},
      {nullptr, "https://box", "box:443", false, true},
      {nullptr, "https://box:443", "box", false, true},
      {nullptr, "http://192.0.2.10:8443", "192.0.2.10:8443", true, true},
      {nullptr, "https://box:80", "box", true, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.crossSite, IsCrossSite(c.fetchSite, c.origin, c.host, c.https))
        << (c.fetchSite ? c.fetchSite : "-") << " " << (c.origin ? c.origin : "-") << " " << c.https;
}

// A web root with a page, a subfolder, a hidden file, links in and out, and
// a secret beside it, also in a sibling folder whose name begins with the
// root's.
class WebRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string dir = quor::TempTemplate("host-web-");
    ASSERT_NE(nullptr, mkdtemp(dir.data()));
    top_ = dir;
    root_ = top_ + "/web";
    ASSERT_EQ(0, mkdir(root_.c_str(), 0755));
    ASSERT_EQ(0, mkdir((root_ + "/css").c_str(), 0755));
    Write(root_ + "/index.html", "<!doctype html><title>t</title>\n");
    Write(root_ + "/app.js", "export {};\n");
    Write(root_ + "/css/site.css", "body{}\n");
    Write(root_ + "/.hidden", "hidden\n");
    Write(top_ + "/secret", "secret\n");
    ASSERT_EQ(0, mkdir((top_ + "/web-old").c_str(), 0755));
    Write(top_ + "/web-old/app.js", "old\n");
    ASSERT_EQ(0, symlink("../web-old/app.js", (root_ + "/old.js").c_str()));
    ASSERT_EQ(0, symlink("app.js", (root_ + "/link.js").c_str()));
    ASSERT_EQ(0, symlink("../secret", (root_ + "/out").c_str()));
    ASSERT_EQ(0, symlink("/etc", (root_ + "/etc").c_str()));
    ASSERT_EQ(0, mkfifo((root_ + "/fifo").c_str(), 0600));
  }
  void TearDown() override {
    const std::string command = "rm -rf '" + top_ + "'";
    ASSERT_EQ(0, std::system(command.c_str()));
  }
  static void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

  std::string top_, root_;
};

TEST_F(WebRootTest, FindsFilesBelowTheRootAndNothingElse) {
  WebRoot web;
  std::string error;
  ASSERT_TRUE(web.Open(root_, &error)) << error;
  struct Case {
    const char* path;
    const char* type;  // null: refused
  };
  const Case cases[] = {
      {"/", "text/html; charset=utf-8"},
      {"/index.html", "text/html; charset=utf-8"},
      {"/app.js", "text/javascript; charset=utf-8"},
      {"/css/site.css", "text/css; charset=utf-8"},
      {"/link.js", "text/javascript; charset=utf-8"},  // a link that stays inside
      {"/css", nullptr},                               // folders are never listed
      {"/css/", nullptr},
      {"//index.html", nullptr},
      {"/missing.html", nullptr},
      {"/../secret", nullptr},
      {"/css/../../secret", nullptr},
      {"/css/../index.html", nullptr},
      {"/./index.html", nullptr},
      {"/.hidden", nullptr},
      {"/out", nullptr},
      {"/old.js", nullptr},  // web -> web-old/app.js: outside, whatever the name shares
      {"/etc/passwd", nullptr},
      {"/fifo", nullptr},
      {"index.html", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    WebFile file;
    const bool found = web.Find(c.path, &file);
    EXPECT_EQ(c.type != nullptr, found) << c.path;
    if (!found) continue;
    EXPECT_STREQ(c.type, file.contentType) << c.path;
    struct stat st;
    ASSERT_EQ(0, fstat(file.fd.Get(), &st));
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), file.size);
  }
  EXPECT_FALSE(WebRoot().Open(top_ + "/secret", &error));
  EXPECT_FALSE(WebRoot().Open(top_ + "/none", &error));
}

TEST_F(WebRootTest, EtagChangesWithTheFileAndMatchesIfNoneMatchLists) {
  WebRoot web;
  std::string error;
  ASSERT_TRUE(web.Open(root_, &error)) << error;
  WebFile before, after;
  ASSERT_TRUE(web.Find("/app.js", &before));
  before.fd.Reset();
  Write(root_ + "/app.js", "export const changed = true;\n");
  ASSERT_TRUE(web.Find("/app.js", &after));
  after.fd.Reset();
  EXPECT_NE(before.etag, after.etag);
  EXPECT_EQ('"', after.etag.front());
  EXPECT_EQ('"', after.etag.back());

  const std::string e = after.etag;
  EXPECT_TRUE(EtagListed(e.c_str(), e));
  EXPECT_TRUE(EtagListed(("W/" + e).c_str(), e));
  EXPECT_TRUE(EtagListed(("\"x\", " + e + " ,\"y\"").c_str(), e));
  EXPECT_TRUE(EtagListed("*", e));
  EXPECT_FALSE(EtagListed(before.etag.c_str(), e));
  EXPECT_FALSE(EtagListed(e.substr(1, e.size() - 2).c_str(), e));
  EXPECT_FALSE(EtagListed("", e));
  EXPECT_FALSE(EtagListed(nullptr, e));
}

TEST(ContentTypeForTest, ByExtension) {
  EXPECT_STREQ("text/html; charset=utf-8", ContentTypeFor("/a/INDEX.HTML"));
  EXPECT_STREQ("image/svg+xml", ContentTypeFor("logo.svg"));
  EXPECT_STREQ("application/octet-stream", ContentTypeFor("/a.d/README"));
  EXPECT_STREQ("application/octet-stream", ContentTypeFor("archive.tar.gz"));
}

const char kEcho[] = "/webapi/entry.cgi?api=QUOR.Test&version=1&method=echo&a=1";

std::string Raw(const std::string& target, const std::string& headers) {
  return "GET " + target + " HTTP/1.1\r\n" + headers + "Connection: close\r\n\r\n";
}

std::string HeaderValue(const HttpReply& reply, const std::string& name) {
  const std::string key = "\r\n" + name + ": ";
  const std::string headers = "\r\n" + reply.headers;
  const size_t at = headers.find(key);
  if (at == std::string::npos) return "";
  const size_t start = at + key.size();
  return headers.substr(start, headers.find("\r\n", start) - start);
}

class BrowserHttpTest : public WebRootTest {
 protected:
  void Start(ServerOptions options) {
    server_ = test::StartTestServer(std::move(options), &port_);
    ASSERT_TRUE(server_);
  }
  ServerOptions WithWebRoot() {
    ServerOptions options;
    options.webRoot = root_;
    options.serverNames = {"box.example"};
    return options;
  }
  HttpReply Send(const std::string& request) { return Exchange(ConnectTcp(port_), request); }

  std::unique_ptr<Server> server_;
  uint16_t port_ = 0;
};

// A page loads its files over one connection: each answer keeps it open.
TEST_F(BrowserHttpTest, PageFilesKeepTheConnectionOpen) {
  Start(WithWebRoot());
  const int fd = ConnectTcp(port_);
  ASSERT_GE(fd, 0);
  const std::string get = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(static_cast<ssize_t>(get.size()), send(fd, get.data(), get.size(), MSG_NOSIGNAL)) << i;
    // One whole answer, by its Content-Length.
    std::string reply;
    size_t end = std::string::npos, length = 0;
    char buffer[4096];
    while (end == std::string::npos || reply.size() < end + 4 + length) {
      const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
      ASSERT_GT(got, 0) << "answer " << i << " cut short: " << reply;
      reply.append(buffer, static_cast<size_t>(got));
      if (end == std::string::npos && (end = reply.find("\r\n\r\n")) != std::string::npos) {
        const size_t at = reply.find("Content-Length: ");
        ASSERT_LT(at, end) << reply;
        length = std::stoul(reply.substr(at + 16));
      }
    }
    EXPECT_EQ(0u, reply.rfind("HTTP/1.1 200", 0)) << i;
    EXPECT_EQ(std::string::npos, reply.substr(0, end).find("Connection: close")) << i << ": " << reply.substr(0, end);
  }
  close(fd);
}

TEST_F(BrowserHttpTest, CrossSiteAndForeignHostRequestsAreRefusedBeforeDispatch) {
  Start(WithWebRoot());
  const std::string self = "127.0.0.1:" + std::to_string(port_);
  const char kCrossSite[] = R"({"success":false,"error":{"code":130,"errors":[{"code":130}]}})";
  const char kMisdirected[] = R"({"success":false,"error":{"code":131,"errors":[{"code":131}]}})";
  const char kEchoed[] = R"({"success":true,"data":{"a":1}})";
  struct Case {
    const char* name;
    std::string headers;
    int status;
    const char* envelope;
  };
  const std::vector<Case> cases = {
      {"no browser headers", "Host: " + self + "\r\n", 200, kEchoed},
      {"same origin", "Host: " + self + "\r\nSec-Fetch-Site: same-origin\r\nOrigin: http://" + self + "\r\n",
       200, kEchoed},
      {"a server name", "Host: box.example:" + std::to_string(port_) + "\r\n", 200, kEchoed},
      {"cross-site image", "Host: " + self + "\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\n",
       403, kCrossSite},
      {"another port of this machine", "Host: " + self + "\r\nSec-Fetch-Site: same-site\r\n", 403, kCrossSite},
      {"foreign Origin", "Host: " + self + "\r\nOrigin: http://127.0.0.1:1\r\n", 403, kCrossSite},
      {"rebound name", "Host: attacker.example:" + std::to_string(port_) + "\r\n", 421, kMisdirected},
      {"a port past 65535", "Host: 127.0.0.1:65536\r\n", 421, kMisdirected},
      {"rebound name, same-origin", "Host: attacker.example\r\nSec-Fetch-Site: same-origin\r\n", 421,
       kMisdirected},
  };
  for (const Case& c : cases) {
    const HttpReply reply = Send(Raw(kEcho, c.headers));
    ASSERT_TRUE(reply.received) << c.name;
    EXPECT_EQ(c.status, reply.status) << c.name << ": " << reply.body;
    EXPECT_EQ(J(c.envelope), reply.json) << c.name;
  }
  // The page files keep the Host rule, but a link from another site may
  // open the page.
  EXPECT_EQ(421, Send(Raw("/", "Host: attacker.example\r\n")).status);
  EXPECT_EQ(200, Send(Raw("/", "Host: " + self + "\r\nSec-Fetch-Site: cross-site\r\n")).status);
}

TEST_F(BrowserHttpTest, EveryAnswerCarriesTheSafetyHeaders) {
  Start(WithWebRoot());
  const std::string requests[] = {
      Request("GET", kEcho),
      Request("GET", "/webapi/entry.cgi?api=QUOR.None&version=1&method=get"),
      Request("PUT", kEcho),
      Request("GET", "/"),
      Request("GET", "/missing"),
      Request("POST", "/", "Content-Type: text/plain\r\n", "x"),
      Raw(kEcho, "Host: attacker.example\r\n"),
      Raw(kEcho, "Host: localhost\r\nSec-Fetch-Site: cross-site\r\n"),
  };
  for (const std::string& request : requests) {
    const HttpReply reply = Send(request);
    ASSERT_TRUE(reply.received) << request;
    for (const SafetyHeader& header : kSafetyHeaders)
      EXPECT_EQ(header.value, HeaderValue(reply, header.name)) << header.name << " on " << request;
  }
  EXPECT_NE(std::string::npos, HeaderValue(Send(Request("GET", "/")), "Content-Security-Policy")
                                   .find("frame-ancestors 'none'"));
}

TEST_F(BrowserHttpTest, ServesThePageWithEtagsAndWithoutTheToken) {
  ServerOptions options = WithWebRoot();
  options.token = "t0ken-abc";
  Start(options);

  const HttpReply page = Send(Request("GET", "/"));
  ASSERT_TRUE(page.received);
  EXPECT_EQ(200, page.status);
  EXPECT_EQ("<!doctype html><title>t</title>\n", page.body);
  EXPECT_EQ("text/html; charset=utf-8", HeaderValue(page, "Content-Type"));
  const std::string etag = HeaderValue(page, "ETag");
  ASSERT_FALSE(etag.empty());

  const HttpReply css = Send(Request("GET", "/css/site.css"));
  EXPECT_EQ(200, css.status);
  EXPECT_EQ("body{}\n", css.body);
  EXPECT_EQ("text/css; charset=utf-8", HeaderValue(css, "Content-Type"));

  const HttpReply head = Send(Request("HEAD", "/index.html"));
  EXPECT_EQ(200, head.status);
  EXPECT_EQ("", head.body);
  EXPECT_EQ(etag, HeaderValue(head, "ETag"));
  EXPECT_EQ(std::to_string(page.body.size()), HeaderValue(head, "Content-Length"));

  const HttpReply unchanged = Send(Request("GET", "/", "If-None-Match: " + etag + "\r\n"));
  EXPECT_EQ(304, unchanged.status);
  EXPECT_EQ("", unchanged.body);
  EXPECT_EQ(etag, HeaderValue(unchanged, "ETag"));
  EXPECT_EQ(200, Send(Request("GET", "/", "If-None-Match: \"other\"\r\n")).status);

  const char kNotFound[] = R"({"success":false,"error":{"code":109,"errors":[{"code":109}]}})";
  const std::string kAuthorized = "Authorization: Bearer t0ken-abc\r\n";
  for (const char* path : {"/css/", "/css", "/../secret", "/%2e%2e/secret", "/css/%2E%2E/%2e%2e/secret",
                           "/%2e%2e%2fsecret", "/out", "/etc/passwd", "/.hidden", "/missing.html"}) {
    const HttpReply reply = Send(Request("GET", path, kAuthorized));
    EXPECT_EQ(404, reply.status) << path;
    EXPECT_EQ(J(kNotFound), reply.json) << path;
    EXPECT_EQ(std::string::npos, reply.body.find("secret")) << path;
    // Without the token, what is not a page file is not even said to be missing.
    EXPECT_EQ(401, Send(Request("GET", path)).status) << path;
  }
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  const HttpReply post = Send(Request("POST", "/", kAuthorized + form, "a=1"));
  EXPECT_EQ(405, post.status);
  EXPECT_EQ("GET, HEAD", HeaderValue(post, "Allow"));
  EXPECT_EQ(401, Send(Request("POST", "/", form, "a=1")).status);

  // The API still needs the token.
  EXPECT_EQ(401, Send(Request("GET", kEcho)).status);
  EXPECT_EQ(200, Send(Request("GET", kEcho, "Authorization: Bearer t0ken-abc\r\n")).status);
}

TEST_F(BrowserHttpTest, WithoutAWebRootOnlyTheEntryPointIsServed) {
  Start(ServerOptions{});
  EXPECT_EQ(404, Send(Request("GET", "/")).status);
  EXPECT_EQ(404, Send(Request("GET", "/index.html")).status);
  EXPECT_EQ(200, Send(Request("GET", kEcho)).status);

  ServerOptions missing;
  missing.webRoot = top_ + "/none";
  Server server(test::TestDispatcher(), missing);
  Listener listener;
  std::string error;
  ASSERT_TRUE(OpenTcpListener("127.0.0.1:0", &listener, &error)) << error;
  std::vector<Listener> listeners;
  listeners.push_back(std::move(listener));
  EXPECT_FALSE(server.Start(std::move(listeners), &error));
  EXPECT_NE(std::string::npos, error.find("web root")) << error;
}

}  // namespace
}  // namespace quor::host
