// The host's doors as clients meet them: HTTPS with GnuTLS's client and
// curl, wrong tokens slowed down for their address alone, and Unix-socket
// callers checked by the kernel's word on who they are.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "json_util.h"

#include "http_client.h"
#include "server.h"
#include "temp_dir.h"
#include "test_modules.h"
#include "tls_cert.h"

namespace quor::host {
namespace {

using test::Exchange;
using test::HttpReply;
using test::J;
using test::Request;

const char kEcho[] = "/webapi/entry.cgi?api=QUOR.Test&version=1&method=echo";

struct Ran {
  int status = -1;
  std::string out;
};

// Runs a shell command, its standard error with its output.
Ran Shell(const std::string& command) {
  Ran ran;
  if (FILE* pipe = popen((command + " 2>&1").c_str(), "r")) {
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) ran.out.append(buffer, n);
    ran.status = pclose(pipe);
  }
  return ran;
}

class HttpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE((dir_ = MakeTempDir("host-https-")).empty());
    TlsIdentity identity;
    std::string error;
    ASSERT_TRUE(MakeTlsIdentity({"localhost", "127.0.0.1"}, time(nullptr), &identity, &error)) << error;
    cert_ = dir_ + "/cert.pem";
    std::ofstream(cert_) << identity.certPem;
    ServerOptions options;
    options.tlsCertPem = identity.certPem;
    options.tlsKeyPem = identity.keyPem;
    options.tlsFingerprint = fingerprint_ = identity.fingerprint;
    ASSERT_TRUE(server_ = test::StartTestServer(options, &port_, true));
  }
  void TearDown() override {
    server_.reset();
    ASSERT_EQ(0, system(("rm -rf '" + dir_ + "'").c_str()));
  }
  std::string Url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }

  std::string dir_, cert_, fingerprint_;
  std::unique_ptr<Server> server_;
  uint16_t port_ = 0;
};

// TLS 1.2 and 1.3 only, and in 1.2 only the suites of ECDHE with an AEAD
// cipher: a client offering nothing else is refused.
TEST_F(HttpsTest, OnlyTls12And13WithTheCertificateTrusted) {
  const struct {
    const char* version;
    const char* ciphers;  // what the client offers besides the version
    bool served;
  } cases[] = {
      {"TLS1.0", "", false},
      {"TLS1.1", "", false},
      {"TLS1.2", "", true},
      {"TLS1.3", "", true},
      {"TLS1.2", ":-CIPHER-ALL:+AES-128-GCM:-KX-ALL:+ECDHE-ECDSA", true},
      {"TLS1.2", ":-CIPHER-ALL:+CHACHA20-POLY1305", true},
      {"TLS1.2", ":-CIPHER-ALL:+AES-128-CBC:+AES-256-CBC:-MAC-ALL:+SHA1:+SHA256:+SHA384", false},
      {"TLS1.2", ":-CIPHER-ALL:+AES-128-CCM:+AES-256-CCM", false},
  };
  for (const auto& c : cases) {
    const Ran ran = Shell("gnutls-cli --x509cafile '" + cert_ + "' --priority NORMAL:-VERS-ALL:+VERS-" +
                          c.version + c.ciphers + " -p " + std::to_string(port_) + " 127.0.0.1 </dev/null");
    EXPECT_EQ(c.served, ran.status == 0) << c.version << c.ciphers << "\n" << ran.out;
    if (c.served) {
      EXPECT_NE(std::string::npos, ran.out.find(std::string("- Description: (") + c.version)) << ran.out;
    }
  }

  const Ran https = Shell("curl -sS -i --max-time 20 --cacert '" + cert_ + "' -H 'Origin: " + Url("") + "' '" +
                          Url(kEcho) + "&a=1'");
  EXPECT_EQ(0, https.status) << https.out;
  EXPECT_NE(std::string::npos, https.out.find("HTTP/1.1 200 OK")) << https.out;
  EXPECT_NE(std::string::npos, https.out.find("Strict-Transport-Security: max-age=31536000")) << https.out;
  EXPECT_NE(std::string::npos, https.out.find("Quor-Certificate-Sha256: " + fingerprint_ + "\r\n")) << https.out;
  EXPECT_NE(std::string::npos, https.out.find(R"({"data":{"a":1},"success":true})")) << https.out;
  // Over HTTPS a page of http://127.0.0.1:PORT is another origin.
  const Ran other = Shell("curl -sS --max-time 20 --cacert '" + cert_ + "' -H 'Origin: http://127.0.0.1:" +
                          std::to_string(port_) + "' '" + Url(kEcho) + "'");
  EXPECT_NE(std::string::npos, other.out.find(R"("code":130)")) << other.out;

}

// A client that connects again resumes its session on either version, and
// what it is served on the resumed session is the same.
TEST_F(HttpsTest, ASecondConnectionResumesTheSession) {
  for (const char* version : {"TLS1.2", "TLS1.3"}) {
    const Ran ran = Shell("printf 'GET " + std::string(kEcho) + "&a=1 HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\n\\r\\n' | "
                          "gnutls-cli --resume --x509cafile '" + cert_ + "' --priority NORMAL:-VERS-ALL:+VERS-" +
                          version + " -p " + std::to_string(port_) + " 127.0.0.1");
    EXPECT_EQ(0, ran.status) << version << "\n" << ran.out;
    EXPECT_NE(std::string::npos, ran.out.find("*** This is a resumed session")) << version << "\n" << ran.out;
    EXPECT_NE(std::string::npos, ran.out.find(R"({"data":{"a":1},"success":true})")) << version << "\n" << ran.out;
  }
}

// Plain HTTP on the HTTPS port is told, in plain HTTP, to use https:// and
// the address: the Host the rule allows, or the one the connection came to;
// a GET or HEAD with such a Host is sent there. Then the connection closes.
TEST_F(HttpsTest, PlainHttpIsToldToUseHttps) {
  const std::string port = std::to_string(port_);
  const struct {
    const char* name;
    std::string request;
    int status;
    std::string url;  // in the sentence, and the Location of a 301
    bool body;
  } cases[] = {
      {"GET", "GET /webapi/entry.cgi?a=1 HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n", 301,
       "https://127.0.0.1:" + port + "/webapi/entry.cgi?a=1", true},
      {"HEAD", "HEAD /app.js HTTP/1.1\r\nhost: localhost:" + port + "\r\n\r\n", 301,
       "https://localhost:" + port + "/app.js", false},
      {"POST", "POST " + std::string(kEcho) + " HTTP/1.1\r\nHost: localhost:" + port +
                   "\r\nContent-Length: 3\r\n\r\na=1",
       400, "https://localhost:" + port + "/", true},
      {"a Host of another's", "GET / HTTP/1.1\r\nHost: rebind.example\r\n\r\n", 400,
       "https://127.0.0.1:" + port + "/", true},
      {"no Host", "GET / HTTP/1.0\r\n\r\n", 400, "https://127.0.0.1:" + port + "/", true},
      {"no HTTP at all", "hello\n", 400, "https://127.0.0.1:" + port + "/", true},
  };
  for (const auto& c : cases) {
    const HttpReply reply = Exchange(test::ConnectTcp(port_), c.request);  // read until the host closes
    EXPECT_EQ(c.status, reply.status) << c.name << ": " << reply.headers;
    EXPECT_EQ(c.status == 301, reply.headers.find("Location: " + c.url + "\r\n") != std::string::npos)
        << c.name << ": " << reply.headers;
    EXPECT_NE(std::string::npos, reply.headers.find("Connection: close")) << c.name;
    EXPECT_EQ(c.body ? "This port speaks HTTPS only: use " + c.url + "\n" : "", reply.body) << c.name;
  }
  // HTTPS goes on.
  const Ran https = Shell("curl -sS --max-time 20 --cacert '" + cert_ + "' '" + Url(kEcho) + "&a=1'");
  EXPECT_NE(std::string::npos, https.out.find(R"({"data":{"a":1},"success":true})")) << https.out;
}

TEST(PlainHttpTest, NoHstsWithoutTls) {
  uint16_t port = 0;
  const auto server = test::StartTestServer(ServerOptions(), &port);
  ASSERT_TRUE(server);
  const HttpReply reply = Exchange(test::ConnectTcp(port), Request("GET", kEcho));
  EXPECT_EQ(200, reply.status);
  EXPECT_EQ(std::string::npos, reply.headers.find("Strict-Transport-Security")) << reply.headers;
  EXPECT_EQ(std::string::npos, reply.headers.find("Quor-Certificate")) << reply.headers;
}

// Wrong tokens from 127.0.0.5 make its answers wait and then refuse them;
// meanwhile 127.0.0.6, and the right token from 127.0.0.5 itself, are
// answered while a wait is still under way.
TEST(SignInThrottleHttpTest, SlowsTheGuessingAddressOnly) {
  const std::string token = "Zq3-w8_rT5yU1iO0pA9sD2fG7hJ4kL6x";
  ServerOptions options;
  options.token = token;
  options.throttle.freeFailures = 2;
  options.throttle.step = std::chrono::milliseconds(2000);
  options.throttle.maxDelay = std::chrono::milliseconds(2000);
  options.throttle.refuseAfter = 3;
  uint16_t port = 0;
  const auto server = test::StartTestServer(options, &port);
  ASSERT_TRUE(server);
  auto send = [port](const std::string& from, const std::string& given) {
    return Exchange(test::ConnectTcp(port, from.c_str()), Request("GET", kEcho, "Authorization: Bearer " + given + "\r\n"));
  };
  for (int i = 0; i < 2; ++i) EXPECT_EQ(401, send("127.0.0.5", "wrong").status);

  const auto start = std::chrono::steady_clock::now();
  auto held = std::async(std::launch::async, [&] { return send("127.0.0.5", "wrong"); });
  ASSERT_EQ(std::future_status::timeout, held.wait_for(std::chrono::milliseconds(300)));
  EXPECT_EQ(401, send("127.0.0.6", "wrong").status);
  EXPECT_EQ(200, send("127.0.0.6", token).status);
  EXPECT_EQ(200, send("127.0.0.5", token).status);
  EXPECT_EQ(std::future_status::timeout, held.wait_for(std::chrono::seconds(0)))
      << "the others were answered only after the wait";
  const HttpReply third = held.get();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
  EXPECT_EQ(401, third.status);
  EXPECT_EQ(J(R"({"success":false,"error":{"code":119,"errors":[{"code":119}]}})"), third.json);

  const HttpReply fourth = send("127.0.0.5", "wrong");
  EXPECT_EQ(429, fourth.status);
  EXPECT_EQ(J(R"({"success":false,"error":{"code":121,"errors":[{"code":121}]}})"), fourth.json);
  EXPECT_NE(std::string::npos, fourth.headers.find("Retry-After: 5")) << fourth.headers;  // 55 to 60 s
  // No token at all guesses nothing: answered at once, as 401.
  EXPECT_EQ(401, Exchange(test::ConnectTcp(port, "127.0.0.5"), Request("GET", kEcho)).status);
  EXPECT_EQ(200, send("127.0.0.5", token).status);
}

// Connections held by wrong tokens' waits give way to new ones on a full
// listener, so that guesses from many addresses cannot keep a client out.
TEST(SignInThrottleHttpTest, HeldGuessesGiveWayOnAFullListener) {
  const std::string token = "Zq3-w8_rT5yU1iO0pA9sD2fG7hJ4kL6x";
  ServerOptions options;
  options.token = token;
  options.maxConnections = 2;
  options.throttle.freeFailures = 0;
  options.throttle.step = options.throttle.maxDelay = std::chrono::milliseconds(5000);
  uint16_t port = 0;
  const auto server = test::StartTestServer(options, &port);
  ASSERT_TRUE(server);
  auto send = [port](const std::string& from, const std::string& given) {
    return Exchange(test::ConnectTcp(port, from.c_str()), Request("GET", kEcho, "Authorization: Bearer " + given + "\r\n"));
  };
  auto first = std::async(std::launch::async, [&] { return send("127.0.0.5", "wrong"); });
  auto second = std::async(std::launch::async, [&] { return send("127.0.0.6", "wrong"); });
  // Both held past the grace a connection without its request is given.
  ASSERT_EQ(std::future_status::timeout, second.wait_for(std::chrono::milliseconds(600)));
  EXPECT_EQ(200, send("127.0.0.7", token).status);
  EXPECT_FALSE(first.wait_for(std::chrono::seconds(0)) == std::future_status::ready &&
               second.wait_for(std::chrono::seconds(0)) == std::future_status::ready);
  // One of them was closed for it, without an answer; the other is answered.
  EXPECT_EQ(1, (first.get().received ? 1 : 0) + (second.get().received ? 1 : 0));
}

// Who may call on a Unix socket, whatever its file's mode: a child becomes
// each caller before connecting.
TEST(LocalCallerTest, RootTheHostsUserOrTheSocketsGroupOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to call as other users";
  // Inside a user namespace (the emulated stage's) other users and groups
  // are not mapped.
  std::ifstream map("/proc/self/uid_map");
  unsigned long inside = 1, outside = 1, count = 0;
  map >> inside >> outside >> count;
  if (inside != 0 || outside != 0 || count < 65535) GTEST_SKIP() << "other users are not mapped here";
  const std::string dir = MakeTempDir("host-unix-");
  ASSERT_FALSE(dir.empty());
  ASSERT_EQ(0, chmod(dir.c_str(), 0755));
  const std::string path = dir + "/api.sock";
  const gid_t group = 4242;  // no user has it
  Listener listener;
  std::string error;
  const mode_t before = umask(0);
  const bool opened = OpenUnixListener(path, &listener, &error, group);
  umask(before);
  ASSERT_TRUE(opened) << error;
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(0660u, st.st_mode & 07777);
  EXPECT_EQ(group, st.st_gid);
  // The file's mode alone keeps others out; the host does not rely on it (a
  // socket passed by a service manager may be open to all), so it is opened
  // up here and the kernel's word on the caller is what decides.
  ASSERT_EQ(0, chmod(path.c_str(), 0666));
  ServerOptions options;
  options.unixGroup = group;
  Server server(test::TestDispatcher(), options);
  std::vector<Listener> listeners;
  listeners.push_back(std::move(listener));
  ASSERT_TRUE(server.Start(std::move(listeners), &error)) << error;

  const struct {
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
    int status;
  } cases[] = {
      {0, 0, {0}, 200},
      {65534, 65534, {}, 403},
      {65534, group, {}, 200},
      {65534, 65534, {100, group}, 200},
      {65534, 65534, {100}, 403},
  };
  for (const auto& c : cases) {
    // The child of a process with threads does nothing but become the
    // caller and exec a client that prints the answer as it came. The host
    // may answer and close before the request is sent, as it does to a
    // caller it refuses, so the client reads whatever its send met.
    const char kClient[] =
        "import socket, sys\n"
        "s = socket.socket(socket.AF_UNIX)\n"
        "s.settimeout(20)\n"
        "s.connect(sys.argv[1])\n"
        "try:\n"
        "    s.sendall(sys.argv[2].encode())\n"
        "except OSError:\n"
        "    pass\n"
        "data = b''\n"
        "while True:\n"
        "    chunk = s.recv(4096)\n"
        "    if not chunk:\n"
        "        break\n"
        "    data += chunk\n"
        "sys.stdout.buffer.write(data)\n";
    std::vector<std::string> args = {"python3", "-c", kClient, path, Request("GET", kEcho)};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int out[2];
    ASSERT_EQ(0, pipe2(out, O_CLOEXEC));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (setgroups(c.groups.size(), c.groups.data()) != 0 || setgid(c.gid) != 0 || setuid(c.uid) != 0) _exit(126);
      dup2(out[1], 1);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    std::string body;
    char buffer[4096];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) body.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    const size_t headEnd = body.find("\r\n\r\n");
    const std::string said = body.compare(0, 9, "HTTP/1.1 ") == 0 ? body.substr(9, 3) : "none";
    body = headEnd == std::string::npos ? "" : body.substr(headEnd + 4);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_EQ(0, status) << c.uid;
    const std::string caller = std::to_string(c.uid) + "/" + std::to_string(c.gid);
    EXPECT_EQ(std::to_string(c.status), said) << caller << ": " << body;
    if (c.status == 403) {
      EXPECT_EQ(J(R"({"success":false,"error":{"code":122,"errors":[{"code":122}]}})"), J(body)) << caller;
    }
  }
  server.Stop();
  rmdir(dir.c_str());
}

}  // namespace
}  // namespace quor::host
