#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include <regex>

#include <gtest/gtest.h>
#include <microhttpd.h>

#include "json_util.h"

#include "gate.h"
#include "http_client.h"
#include "quick_calls.h"
#include "server.h"
#include "test_modules.h"
#include "temp_dir.h"

namespace quor::host {
namespace {

using test::J;

using test::ConnectTcp;
using test::ConnectUnix;
using test::Exchange;
using test::HttpReply;
using test::ReadAnswer;
using test::Request;


// A server on a free loopback port for each test.
class HttpTest : public ::testing::Test {
 protected:
  void Start(ServerOptions options) {
    server_ = test::StartTestServer(std::move(options), &port_);
    ASSERT_TRUE(server_);
  }
  void SetUp() override {
    ServerOptions options;
    options.maxBody = 1024;
    Start(options);
  }
  HttpReply Send(const std::string& request) { return Exchange(ConnectTcp(port_), request); }

  std::unique_ptr<Server> server_;
  uint16_t port_ = 0;
};

const char kEcho[] = "/webapi/entry.cgi?api=QUOR.Test&version=1&method=echo";
const char kForm[] = "Content-Type: application/x-www-form-urlencoded\r\n";
const char kJson[] = "Content-Type: application/json\r\n";

struct HttpCase {
  const char* name;
  std::string request;
  int status;
  std::string envelope;
};

TEST_F(HttpTest, ServesEveryRequestFormAndRefusesBadOnes) {
  const std::string big(2048, 'x');
  const std::vector<HttpCase> cases = {
      {"GET query", Request("GET", std::string(kEcho) + "&a=true&text=1.2.3.4&b=%7B%22k%22%3A1%7D"), 200,
       R"({"success":true,"data":{"a":true,"text":"1.2.3.4","b":{"k":1}}})"},
      {"POST form", Request("POST", "/webapi/entry.cgi", kForm,
                            "api=QUOR.Test&version=1&method=echo&num=42&text=yes"), 200,
       R"({"success":true,"data":{"num":42,"text":"yes"}})"},
      {"POST form, call in query", Request("POST", kEcho, kForm, "a=%22q%22"), 200,
       R"({"success":true,"data":{"a":"q"}})"},
      {"POST JSON", Request("POST", "/webapi/entry.cgi", kJson,
                            R"({"api":"QUOR.Test","version":1,"method":"echo","params":{"list":[1,"2"]}})"),
       200, R"({"success":true,"data":{"list":[1,"2"]}})"},
      {"module error then success", Request("GET", "/webapi/entry.cgi?api=QUOR.Test&version=1&method=fail_then_ok"),
       200, R"({"success":false,"data":{"done":true},"error":{"code":4302,"errors":[{"code":4302}]}})"},
      {"unknown api", Request("GET", "/webapi/entry.cgi?api=QUOR.None&version=1&method=echo"), 200,
       R"({"success":false,"error":{"code":102,"errors":[{"code":102}]}})"},
      {"unknown method", Request("GET", "/webapi/entry.cgi?api=QUOR.Test&version=1&method=none"), 200,
       R"({"success":false,"error":{"code":103,"errors":[{"code":103}]}})"},
      {"unknown version", Request("GET", "/webapi/entry.cgi?api=QUOR.Test&version=9&method=echo"), 200,
       R"({"success":false,"error":{"code":104,"errors":[{"code":104}]}})"},
      {"wrong parameter type", Request("GET", "/webapi/entry.cgi?api=QUOR.Test&version=1&method=typed"
                                              "&server_name=nas&dns_manual=yes"),
       500, R"({"success":false,"error":{"code":106,"errors":[{"code":106}]}})"},
      {"no answer", Request("GET", "/webapi/entry.cgi?api=QUOR.Test&version=1&method=silent"), 500,
       R"({"success":false,"error":{"code":105,"errors":[{"code":105}]}})"},
      {"missing method", Request("GET", "/webapi/entry.cgi?api=QUOR.Test&version=1"), 400,
       R"({"success":false,"error":{"code":101,"errors":[{"code":101,"data":{"reason":"method missing"}}]}})"},
      {"malformed JSON body", Request("POST", "/webapi/entry.cgi", kJson, R"({"api":"QUOR.Test",)"), 400,
       R"({"success":false,"error":{"code":101,"errors":[{"code":101,"data":{"reason":"malformed JSON body"}}]}})"},
      // The query string is decoded by the form body's rule, bad escapes refused.
      {"bad query escape", Request("GET", std::string(kEcho) + "&ser%ver_name=x"), 400,
       R"({"success":false,"error":{"code":101,"errors":[{"code":101,"data":)"
       R"({"reason":"bad %-escape '%ve' in the query string"}}]}})"},
      {"truncated query escape", Request("GET", std::string(kEcho) + "&a=%4"), 400,
       R"({"success":false,"error":{"code":101,"errors":[{"code":101,"data":)"
       R"({"reason":"bad %-escape '%4' in the query string"}}]}})"},
      {"query escapes", Request("GET", std::string(kEcho) + "&t%65xt=a+b%2Bc"), 200,
       R"({"success":true,"data":{"text":"a b+c"}})"},
      {"parameter twice", Request("GET", std::string(kEcho) + "&dns_primary=1&dns_primary=2"), 400,
       R"({"success":false,"error":{"code":101,"errors":[{"code":101,"data":)"
       R"({"reason":"parameter 'dns_primary' given twice"}}]}})"},
      {"two different Content-Length headers",
       Request("POST", kEcho, std::string(kForm) + "Content-Length: 5\r\n", "a=1"), 400,
       R"({"success":false,"error":{"code":101,"errors":[{"code":101,"data":)"
       R"({"reason":"two different Content-Length headers"}}]}})"},
      {"one Content-Length given twice",
       Request("POST", kEcho, std::string(kForm) + "Content-Length: 3\r\n", "a=1"), 200,
       R"({"success":true,"data":{"a":1}})"},
      {"oversized body", Request("POST", "/webapi/entry.cgi", kForm, "a=" + big), 413,
       R"({"success":false,"error":{"code":107,"errors":[{"code":107}]}})"},
      {"oversized chunked body", Request("POST", kEcho, std::string(kForm) + "Transfer-Encoding: chunked\r\n") +
                                     "800\r\n" + big + "\r\n0\r\n\r\n",
       413, R"({"success":false,"error":{"code":107,"errors":[{"code":107}]}})"},
      {"other content type", Request("POST", kEcho, "Content-Type: text/plain\r\n", "a=1"), 415,
       R"({"success":false,"error":{"code":108,"errors":[{"code":108,"data":)"
       R"({"reason":"body of an unsupported content type"}}]}})"},
      {"other HTTP method", Request("PUT", kEcho), 405,
       R"({"success":false,"error":{"code":108,"errors":[{"code":108}]}})"},
      {"other path", Request("GET", "/webapi/other.cgi?api=QUOR.Test&version=1&method=echo"), 404,
       R"({"success":false,"error":{"code":109,"errors":[{"code":109}]}})"},
      // After every failure above the server still answers.
      {"still serving", Request("GET", kEcho), 200, R"({"success":true,"data":{}})"},
  };
  for (const HttpCase& c : cases) {
    const HttpReply reply = Send(c.request);
    ASSERT_TRUE(reply.received) << c.name;
    EXPECT_EQ(c.status, reply.status) << c.name << ": " << reply.body;
    EXPECT_EQ(J(c.envelope), reply.json) << c.name << ": " << reply.body;
    EXPECT_NE(std::string::npos, reply.headers.find("Content-Type: application/json")) << c.name;
  }
  EXPECT_NE(std::string::npos, Send(Request("PUT", kEcho)).headers.find("Allow: GET, POST"));
}

TEST_F(HttpTest, TokenGuardsEveryRequestAndIsNeverEchoed) {
  ServerOptions options;
  options.token = "t0ken-abc";
  Start(options);
  struct Case {
    const char* name;
    std::string headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"no token", "", 401},
      {"wrong token", "Authorization: Bearer t0ken-abd\r\n", 401},
      {"prefix of token", "Authorization: Bearer t0ken\r\n", 401},
      {"other scheme", "Authorization: Basic t0ken-abc\r\n", 401},
      {"right token", "Authorization: Bearer t0ken-abc\r\n", 200},
  };
  for (const Case& c : cases) {
    const HttpReply reply = Send(Request("GET", kEcho, c.headers));
    ASSERT_TRUE(reply.received) << c.name;
    EXPECT_EQ(c.status, reply.status) << c.name;
    EXPECT_EQ(std::string::npos, (reply.headers + reply.body).find("t0ken")) << c.name;
    if (c.status == 401) {
      EXPECT_EQ(J(R"({"success":false,"error":{"code":119,"errors":[{"code":119}]}})"), reply.json) << c.name;
      EXPECT_NE(std::string::npos, reply.headers.find("WWW-Authenticate: Bearer")) << c.name;
    } else {
      EXPECT_EQ(J(R"({"success":true,"data":{}})"), reply.json) << c.name;
    }
  }
  // Refused before the body is read: a POST without the token gets 401; so
  // do other paths and methods, which reveals nothing about them.
  for (const std::string& request : {Request("POST", kEcho, kForm, "a=1"), Request("PUT", kEcho),
                                     Request("GET", "/other"), Request("DELETE", "/webapi/other.cgi"),
                                     Request("POST", kEcho, std::string(kForm) + "Content-Length: 9\r\n", "a=1")}) {
    const HttpReply reply = Send(request);
    EXPECT_EQ(401, reply.status) << request;
    EXPECT_EQ(J(R"({"success":false,"error":{"code":119,"errors":[{"code":119}]}})"), reply.json) << request;
  }
}

// The health answer needs no credential and says no more than "up"; the
// counters need one, and count what came before them.
TEST_F(HttpTest, HealthNeedsNoTokenAndMetricsCountBehindIt) {
  ServerOptions options;
  options.token = "t0ken-abc";
  Start(options);
  const HttpReply health = Send(Request("GET", "/webapi/health"));
  EXPECT_EQ(200, health.status);
  EXPECT_EQ("up\n", health.body);
  EXPECT_EQ(405, Send(Request("POST", "/webapi/health", kForm, "a=1")).status);
  EXPECT_EQ(401, Send(Request("GET", "/webapi/metrics")).status);
  // A credential changes nothing of it: no oracle for a guess.
  EXPECT_EQ(health.body, Send(Request("GET", "/webapi/health?x", "Authorization: Bearer wrong\r\n")).body);
  const std::string token = "Authorization: Bearer t0ken-abc\r\n";
  EXPECT_EQ(200, Send(Request("GET", kEcho, token)).status);
  const HttpReply metrics = Send(Request("GET", "/webapi/metrics", token));
  ASSERT_EQ(200, metrics.status);
  EXPECT_NE(std::string::npos, metrics.headers.find("Content-Type: text/plain; version=0.0.4; charset=utf-8"))
      << metrics.headers;
  for (const char* line : {"quor_webapi_answers_total{status=\"200\",code=\"0\"} 3\n",
                           "quor_webapi_answers_total{status=\"401\",code=\"119\"} 1\n",
                           "quor_webapi_answers_total{status=\"405\",code=\"108\"} 1\n",
                           "quor_webapi_refusals_total{reason=\"credential\"} 1\n",
                           "quor_webapi_handler_threads 16\n", "quor_webapi_handler_queued 0\n"})
    EXPECT_NE(std::string::npos, metrics.body.find(line)) << line << metrics.body;
  // This one, and those before it that the host has not seen close yet.
  const std::string open = "\nquor_webapi_connections ";
  const size_t at = metrics.body.find(open);
  ASSERT_NE(std::string::npos, at) << metrics.body;
  const int connections = std::atoi(metrics.body.c_str() + at + open.size());
  EXPECT_GE(connections, 1) << metrics.body;
  EXPECT_LE(connections, 7) << metrics.body;
}

std::future<HttpReply> SendAsync(uint16_t port, const std::string& target, const char* source = nullptr) {
  return std::async(std::launch::async,
                    [port, target, source] { return Exchange(ConnectTcp(port, source), Request("GET", target)); });
}

bool Answered(const std::future<HttpReply>& reply) {
  return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

const char kReleased[] = R"({"success":true,"data":"released"})";

TEST_F(HttpTest, HandlersThatBlockHoldUpNoOtherRequest) {
  Start(ServerOptions());
  constexpr int kHeld = 3;
  std::vector<std::future<HttpReply>> held;  // before the gates: they open first when the test ends
  std::vector<std::unique_ptr<test::Gate>> gates;
  for (int i = 0; i < kHeld; ++i) {
    gates.push_back(std::make_unique<test::Gate>("held" + std::to_string(i)));
    held.push_back(SendAsync(port_, gates.back()->Target()));
  }
  // All held in their handlers at once.
  for (const auto& gate : gates) ASSERT_TRUE(gate->AwaitStarted());

  const HttpReply echo = Send(Request("GET", std::string(kEcho) + "&a=1"));
  EXPECT_EQ(200, echo.status);
  EXPECT_EQ(J(R"({"success":true,"data":{"a":1}})"), echo.json) << echo.body;

  for (int i = kHeld - 1; i >= 0; --i) {
    for (int j = 0; j <= i; ++j) EXPECT_FALSE(Answered(held[j])) << j;
    gates[i]->Release();
    const HttpReply reply = held[i].get();
    EXPECT_EQ(200, reply.status) << i;
    EXPECT_EQ(J(kReleased), reply.json) << i << ": " << reply.body;
  }
}

TEST_F(HttpTest, ConnectionTimeoutSparesAConnectionWhoseHandlerIsStillWorking) {
  ServerOptions options;
  options.timeoutSeconds = 1;
  Start(options);
  std::future<HttpReply> held;
  test::Gate gate("slow");
  held = SendAsync(port_, gate.Target());
  ASSERT_TRUE(gate.AwaitStarted());

  // An idle connection made after the handler started is timed out, so the
  // held one has been waiting for longer than the timeout.
  const int idle = test::ConnectTcp(port_);
  ASSERT_GE(idle, 0);
  char byte;
  EXPECT_EQ(0, recv(idle, &byte, 1, 0)) << "the idle connection was not closed";
  close(idle);

  EXPECT_FALSE(Answered(held));
  gate.Release();
  const HttpReply reply = held.get();
  EXPECT_EQ(200, reply.status);
  EXPECT_EQ(J(kReleased), reply.json) << reply.body;
}

TEST_F(HttpTest, StopWaitsForTheHandlerUnderWayAndSendsItsAnswer) {
  ServerOptions options;
  Start(options);
  std::future<HttpReply> held;
  std::future<void> stopped;
  test::Gate gate("stop");
  held = SendAsync(port_, gate.Target());
  ASSERT_TRUE(gate.AwaitStarted());
  stopped = std::async(std::launch::async, [this] { server_->Stop(); });

  ASSERT_TRUE(test::AwaitRefused(port_));  // the stop has begun
  EXPECT_FALSE(Answered(held));
  EXPECT_NE(std::future_status::ready, stopped.wait_for(std::chrono::seconds(0)));

  gate.Release();
  const HttpReply reply = held.get();
  EXPECT_EQ(200, reply.status);
  EXPECT_EQ(J(kReleased), reply.json) << reply.body;
  stopped.get();
}

// Sends a byte every 100 ms until the server closes `fd`; false if it has
// not after ten seconds.
bool TrickleUntilClosed(int fd) {
  for (int i = 0; i < 100; ++i) {
    pollfd wait = {fd, POLLIN, 0};
    if (poll(&wait, 1, 100) > 0) {
      char byte;
      if (recv(fd, &byte, 1, 0) <= 0) return true;
    }
    if (send(fd, "a", 1, MSG_NOSIGNAL) < 0) return true;
  }
  return false;
}

// The listening socket's queue is empty: whatever connected was accepted.
bool AwaitAccepted(int listenFd) {
  for (int i = 0; i < 5000; ++i) {
    tcp_info info{};
    socklen_t length = sizeof info;
    // On a listener the kernel counts its queue in tcpi_unacked.
    if (getsockopt(listenFd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 && info.tcpi_unacked == 0) return true;
    usleep(2000);
  }
  return false;
}

bool Sent(int fd, const std::string& bytes) {
  return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

bool ClosesConnection(const HttpReply& reply) {
  return reply.headers.find("Connection: close") != std::string::npos;
}

// Starts `server` on a free loopback port; `*kept` gets a copy of the
// listening socket, as a service manager keeps one, whose queue shows what
// the server accepted.
void StartKeepingListener(Server* server, uint16_t* port, UniqueFd* kept) {
  Listener listener;
  std::string error;
  ASSERT_TRUE(OpenTcpListener("127.0.0.1:0", &listener, &error)) << error;
  sockaddr_in addr{};
  socklen_t length = sizeof addr;
  getsockname(listener.fd.Get(), reinterpret_cast<sockaddr*>(&addr), &length);
  *port = ntohs(addr.sin_port);
  kept->Reset(dup(listener.fd.Get()));
  std::vector<Listener> listeners;
  listeners.push_back(std::move(listener));
  ASSERT_TRUE(server->Start(std::move(listeners), &error)) << error;
}

// A stop under a service manager that keeps the listening socket for the
// next host: what this host accepted is answered, on its way out, and what
// it did not waits in the socket's queue.
TEST(StopTest, AnswersWhatItAcceptedAndLeavesTheRestQueued) {
  auto first = std::make_unique<Server>(test::TestDispatcher(), ServerOptions());
  uint16_t port = 0;
  UniqueFd kept;
  ASSERT_NO_FATAL_FAILURE(StartKeepingListener(first.get(), &port, &kept));
  std::string error;

  // The handler under way holds the stop while the others are tried.
  test::Gate gate("drain");
  std::future<HttpReply> held = SendAsync(port, gate.Target());
  ASSERT_TRUE(gate.AwaitStarted());
  const std::string keepAlive = std::string("GET ") + kEcho + "&a=1 HTTP/1.1\r\nHost: localhost\r\n";
  const int idle = ConnectTcp(port), partial = ConnectTcp(port), silent = ConnectTcp(port);
  ASSERT_TRUE(Sent(idle, keepAlive + "\r\n") && Sent(partial, keepAlive + "\r\n"));
  for (int fd : {idle, partial}) {
    const HttpReply reply = ReadAnswer(fd);
    ASSERT_EQ(200, reply.status);
    ASSERT_FALSE(ClosesConnection(reply)) << reply.headers;
  }
  ASSERT_TRUE(Sent(partial, keepAlive));  // the next request's headers begun, not ended
  ASSERT_TRUE(AwaitAccepted(kept.Get()));  // `silent` is the host's, without a byte yet

  std::future<void> stopped = std::async(std::launch::async, [&first] { first->Stop(); });
  char byte;
  EXPECT_EQ(0, recv(idle, &byte, 1, 0)) << "the idle kept-alive connection was not closed";
  close(idle);
  struct Case {
    const char* name;
    int fd;
    std::string rest;
  };
  const Case cases[] = {{"accepted, silent until the stop", silent, keepAlive + "\r\n"},
                        {"a kept-alive request ended during the stop", partial, "\r\n"}};
  // At once, well within the grace of a silent connection.
  for (const Case& c : cases) ASSERT_TRUE(Sent(c.fd, c.rest)) << c.name;
  const int queued = ConnectTcp(port);  // after the stop began: the next host's
  ASSERT_GE(queued, 0);
  for (const Case& c : cases) {
    const HttpReply reply = ReadAnswer(c.fd);
    EXPECT_EQ(200, reply.status) << c.name;
    EXPECT_EQ(J(R"({"success":true,"data":{"a":1}})"), reply.json) << c.name << ": " << reply.body;
    EXPECT_TRUE(ClosesConnection(reply)) << c.name << ": " << reply.headers;
    EXPECT_EQ(0, recv(c.fd, &byte, 1, 0)) << c.name;
    close(c.fd);
  }
  EXPECT_NE(std::future_status::ready, stopped.wait_for(std::chrono::seconds(0)));
  gate.Release();
  const HttpReply released = held.get();
  EXPECT_EQ(200, released.status);
  EXPECT_EQ(J(kReleased), released.json) << released.body;
  EXPECT_TRUE(ClosesConnection(released)) << released.headers;
  stopped.get();

  // The next host takes the queue over.
  Server second(test::TestDispatcher(), ServerOptions());
  std::vector<Listener> again(1);
  again[0].fd = std::move(kept);
  again[0].local = true;
  again[0].name = "127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(second.Start(std::move(again), &error)) << error;
  const HttpReply reply = Exchange(queued, Request("GET", std::string(kEcho) + "&a=1"));
  EXPECT_EQ(200, reply.status);
  EXPECT_EQ(J(R"({"success":true,"data":{"a":1}})"), reply.json) << reply.body;
}

// A connection accepted before a stop that stays silent holds the stop for
// the short grace only, not for its header time-out (an hour here, far
// past this test's own wait).
TEST(StopTest, ASilentAcceptedConnectionHoldsTheStopBriefly) {
  ServerOptions options;
  options.headerTimeoutSeconds = 3600;
  options.timeoutSeconds = 3600;
  auto server = std::make_unique<Server>(test::TestDispatcher(), options);
  uint16_t port = 0;
  UniqueFd queue;
  ASSERT_NO_FATAL_FAILURE(StartKeepingListener(server.get(), &port, &queue));
  const int silent = ConnectTcp(port);
  ASSERT_GE(silent, 0);
  ASSERT_TRUE(AwaitAccepted(queue.Get()));

  std::future<void> stopped = std::async(std::launch::async, [&server] { server->Stop(); });
  EXPECT_TRUE(stopped.wait_for(std::chrono::seconds(60)) == std::future_status::ready)
      << "the stop waited for the silent connection's header time-out";
  char byte;
  EXPECT_EQ(0, recv(silent, &byte, 1, 0)) << "the silent connection was not closed";
  close(silent);
  stopped.wait();
}

// A client that trickles its header block holds the stop only until its
// header deadline, not for the connection timeout.
TEST_F(HttpTest, StopIsNotHeldByATricklingClient) {
  ServerOptions options;
  options.headerTimeoutSeconds = 1;
  options.timeoutSeconds = 60;
  Start(options);
  const int fd = ConnectTcp(port_);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(Sent(fd, "GET /webapi/entry.cgi HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "));
  std::future<void> stopped = std::async(std::launch::async, [this] { server_->Stop(); });
  EXPECT_TRUE(TrickleUntilClosed(fd)) << "the trickling connection was never closed";
  EXPECT_EQ(std::future_status::ready, stopped.wait_for(std::chrono::seconds(15)))
      << "the stop waited for the trickling client";
  close(fd);
  stopped.wait();
}

// Hundreds of query fields exhausted the HTTP layer's connection memory,
// which then answered nothing at all.
TEST_F(HttpTest, AnswersAQueryOfManyFields) {
  std::string target = kEcho;
  for (int i = 0; i < 400; ++i) target += "&f" + std::to_string(i) + "=1";
  const HttpReply many = Send(Request("GET", target + "&a=1"));
  ASSERT_TRUE(many.received);
  EXPECT_EQ(200, many.status);
  EXPECT_EQ(J(R"({"success":true,"data":{"a":1}})"), many.json) << many.body.substr(0, 200);
}

// The HTTP layer's memory per connection is sized to this API's requests:
// a script's with the longest token, a browser's with its many headers and
// cookies, a body of the largest size taken, each answered in turn on one
// kept-alive connection, the memory reset between them.
TEST_F(HttpTest, TheLargestRequestsOfTheApiFitAConnectionsMemory) {
  const std::string token(4096, 'k');
  const std::string script = "Authorization: Bearer " + token + "\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n";
  const std::string browser =
      "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
      "Safari/537.36\r\n"
      "Accept: application/json, text/plain, */*\r\nAccept-Language: en-GB,en;q=0.9,de;q=0.8,fr;q=0.7\r\n"
      "Accept-Encoding: gzip, deflate, br\r\nOrigin: http://127.0.0.1\r\nReferer: http://127.0.0.1/\r\n"
      "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: cors\r\nSec-Fetch-Dest: empty\r\n"
      "Sec-Ch-Ua: \"Chromium\";v=\"120\", \"Google Chrome\";v=\"120\", \"Not?A_Brand\";v=\"99\"\r\n"
      "Sec-Ch-Ua-Mobile: ?0\r\nSec-Ch-Ua-Platform: \"Linux\"\r\n"
      "Cookie: theme=dark; " + std::string(40, 'c') + "=" + std::string(200, 'v') + "\r\n";
  const std::string value(ServerOptions().maxBody - 6, 'x');  // "a=1&b=" and it: the whole body allowed
  Json::Value large = J(R"({"a":1})");
  large["b"] = value;
  const auto get = [](const std::string& query, const std::string& headers) {
    return "GET " + std::string(kEcho) + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
  };
  const struct {
    const char* name;
    bool token;  // the server requires it
    std::string request;
    Json::Value data;
  } cases[] = {
      {"a browser's headers", false, get("&a=1", browser), J(R"({"a":1})")},
      {"the largest body", false,
       "POST " + std::string(kEcho) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + browser + kForm +
           "Content-Length: " + std::to_string(ServerOptions().maxBody) + "\r\n\r\na=1&b=" + value,
       large},
      {"a browser's headers again", false, get("&a=2", browser), J(R"({"a":2})")},
      {"the longest token", true, get("&a=3", script), J(R"({"a":3})")},
      {"the longest token again", true, get("&a=4", script), J(R"({"a":4})")},
  };
  for (const bool withToken : {false, true}) {
    ServerOptions options;
    if (withToken) options.token = token;
    Start(options);
    const int fd = ConnectTcp(port_);
    ASSERT_GE(fd, 0);
    for (const auto& c : cases) {
      if (c.token != withToken) continue;
      ASSERT_EQ(static_cast<ssize_t>(c.request.size()), send(fd, c.request.data(), c.request.size(), MSG_NOSIGNAL))
          << c.name;
      const HttpReply reply = ReadAnswer(fd);
      ASSERT_TRUE(reply.received) << c.name;
      EXPECT_EQ(200, reply.status) << c.name << ": " << reply.headers;
      EXPECT_EQ(c.data, reply.json["data"]) << c.name << ": " << reply.body.substr(0, 200);
    }
    close(fd);
  }
}

// A header block that trickles in never completes; the connection is closed
// once its deadline has passed, however often a byte arrives.
TEST_F(HttpTest, ClosesAConnectionWhoseHeadersTrickle) {
  ServerOptions options;
  options.headerTimeoutSeconds = 1;
  Start(options);
  const int fd = ConnectTcp(port_);
  ASSERT_GE(fd, 0);
  const std::string partial = "GET /webapi/entry.cgi HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
  ASSERT_EQ(static_cast<ssize_t>(partial.size()), send(fd, partial.data(), partial.size(), MSG_NOSIGNAL));
  EXPECT_TRUE(TrickleUntilClosed(fd)) << "the trickling connection was never closed";
  close(fd);
  EXPECT_EQ(200, Send(Request("GET", kEcho)).status);  // still serving
}

// The deadline runs from the first byte: a connection opened ahead of its
// request (as browsers do) is not cut for that.
TEST_F(HttpTest, HeaderDeadlineStartsAtTheFirstByte) {
  ServerOptions options;
  options.headerTimeoutSeconds = 1;
  Start(options);
  const int fd = ConnectTcp(port_);
  ASSERT_GE(fd, 0);
  usleep(1600 * 1000);  // longer than the deadline, shorter than the idle timeout
  const HttpReply reply = Exchange(fd, Request("GET", kEcho));
  ASSERT_TRUE(reply.received);
  EXPECT_EQ(200, reply.status);
}

// Past the listener's limit a connection gets 503 and the envelope, not a
// reset; a connection at work in its handler keeps its place.
TEST_F(HttpTest, AnswersBusyPastTheConnectionLimit) {
  ServerOptions options;
  options.maxConnections = 1;
  Start(options);
  test::Gate gate("busy");
  std::future<HttpReply> held = SendAsync(port_, gate.Target());
  ASSERT_TRUE(gate.AwaitStarted());
  const HttpReply busy = Send(Request("GET", kEcho));
  ASSERT_TRUE(busy.received);
  EXPECT_EQ(503, busy.status);
  EXPECT_EQ(J(R"({"success":false,"error":{"code":120,"errors":[{"code":120}]}})"), busy.json) << busy.body;
  gate.Release();
  EXPECT_EQ(200, held.get().status);
  // The place is free again once the held connection is gone.
  HttpReply after;
  for (int i = 0; i < 50 && after.status != 200; ++i) {
    after = Send(Request("GET", kEcho));
    if (after.status != 200) usleep(20 * 1000);
  }
  EXPECT_EQ(200, after.status);
  // The acceptor's own busy answers are counted with the rest.
  HttpReply metrics;
  for (int i = 0; i < 50 && metrics.status != 200; ++i) {
    metrics = Send(Request("GET", "/webapi/metrics"));
    if (metrics.status != 200) usleep(20 * 1000);
  }
  EXPECT_TRUE(std::regex_search(metrics.body, std::regex(R"((^|\n)quor_webapi_answers_total\{status="503",code="120"\} [1-9])")))
      << metrics.body;
  // A connection that has sent nothing gives its place to a new one: slow
  // or silent connections cannot keep a client out.
  // (Until the answered connection's place is given back, it is refused.)
  int silent = -1;
  for (int i = 0; i < 50 && silent < 0; ++i) {
    silent = ConnectTcp(port_);
    ASSERT_GE(silent, 0);
    pollfd refused = {silent, POLLIN, 0};
    // Past the quarter second a client gets to start its request.
    if (poll(&refused, 1, 400) > 0) {
      close(silent);
      silent = -1;
    }
  }
  ASSERT_GE(silent, 0) << "the silent connection was never admitted";
  HttpReply admitted;
  for (int i = 0; i < 50 && admitted.status != 200; ++i) {
    admitted = Send(Request("GET", kEcho));
    if (admitted.status != 200) usleep(20 * 1000);
  }
  EXPECT_EQ(200, admitted.status);
  char byte;
  EXPECT_EQ(0, recv(silent, &byte, 1, 0)) << "the silent connection was not closed";
  close(silent);
}

// libmicrohttpd 1.0 (Debian 13's) refuses some header blocks itself, with
// its own page and no envelope, that 0.9 (Debian 12's) hands to the host:
// a transfer coding other than chunked, blanks before a colon, HTTP/1.1
// without Host, a NUL in a value. It joins an obs-folded line to the one
// before instead of dropping it. Refused and closed either way.
constexpr bool kLayerRefusesFirst = MHD_VERSION >= 0x01000000;

// Header blocks that a proxy in front could read another way than the host:
// each refused with its envelope (or the layer's refusal, above), and the
// connection closed after it.
TEST_F(HttpTest, RefusesAmbiguousFraming) {
  const std::string post = std::string("POST ") + kEcho + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const std::string get = std::string("GET ") + kEcho + "&a=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
    int code;
  };
  const std::vector<Case> cases = {
      {"chunked beside a length", post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", 400, 101},
      {"identity coding", post + "Transfer-Encoding: identity\r\n\r\n", kLayerRefusesFirst ? 400 : 501,
       kLayerRefusesFirst ? 0 : 108},
      {"gzip coding", post + "Transfer-Encoding: gzip\r\n\r\n", kLayerRefusesFirst ? 400 : 501,
       kLayerRefusesFirst ? 0 : 108},
      {"chunked among others", post + "Transfer-Encoding: chunked, x\r\n\r\n", kLayerRefusesFirst ? 400 : 501,
       kLayerRefusesFirst ? 0 : 108},
      {"two Host headers", get + "Host: 127.0.0.2\r\n\r\n", 400, 101},
      {"two Origin headers", get + "Origin: http://127.0.0.1\r\nOrigin: http://a.example\r\n\r\n", 400, 101},
      {"two Sec-Fetch-Site headers", get + "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Site: cross-site\r\n\r\n",
       400, 101},
      {"a control byte", get + "X-A: a\x01b\r\n\r\n", 400, 101},
      {"a space before the colon", std::string("GET ") + kEcho + " HTTP/1.1\r\nHost : 127.0.0.1\r\n\r\n", 400,
       kLayerRefusesFirst ? 0 : 101},
      {"HTTP/1.1 without Host", std::string("GET ") + kEcho + " HTTP/1.1\r\n\r\n", 400, kLayerRefusesFirst ? 0 : 101},
  };
  for (const Case& c : cases) {
    const HttpReply reply = Send(c.request);
    ASSERT_TRUE(reply.received) << c.name;
    EXPECT_EQ(c.status, reply.status) << c.name << ": " << reply.body;
    EXPECT_EQ(c.code, reply.json["error"]["code"].asInt()) << c.name << ": " << reply.body;
    EXPECT_NE(std::string::npos, reply.headers.find("Connection: close")) << c.name;
    EXPECT_EQ(std::string::npos, ("\n" + reply.body).find("\nHTTP/1.")) << c.name << ": a second answer";
  }
  // HTTP/1.0 needs no Host.
  EXPECT_EQ(200, Send(std::string("GET ") + kEcho + " HTTP/1.0\r\n\r\n").status);
}

// What the HTTP layer decides before the host sees the header block: a
// Content-Length it cannot read is refused there (with its own text, and,
// in the version the tree builds against, its status line twice), and an
// obs-folded line is dropped, so a folded Host leaves none (1.0 joins it:
// a Host of no name of this host, 421). Refused and closed either way,
// never read as a body of another length. A NUL ends a header's value there,
// so the host reads only what precedes it (1.0 refuses it).
TEST_F(HttpTest, TheLayerRefusesWhatItCannotFrame) {
  const std::string post = std::string("POST ") + kEcho + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"a signed length", post + "Content-Length: +42\r\n\r\n", 400},
      {"a negative length", post + "Content-Length: -1\r\n\r\n", 400},
      {"a hexadecimal length", post + "Content-Length: 0x2a\r\n\r\n", 400},
      {"a list of lengths", post + "Content-Length: 42, 42\r\n\r\n", 400},
      {"a length of 23 digits", post + "Content-Length: 12345678901234567890123\r\n\r\n", 413},
      {"a folded Host", std::string("GET ") + kEcho + " HTTP/1.1\r\nX-A: b\r\nHost: 127.0.0.1\r\n x\r\n\r\n",
       kLayerRefusesFirst ? 421 : 400},
  };
  for (const Case& c : cases) {
    const HttpReply reply = Send(c.request + "a=1");
    ASSERT_TRUE(reply.received) << c.name;
    EXPECT_EQ(c.status, reply.status) << c.name << ": " << reply.body;
    EXPECT_NE(std::string::npos, reply.headers.find("Connection: close")) << c.name;
    EXPECT_EQ(std::string::npos, reply.body.find("\"success\":true")) << c.name;
  }
  const std::string nul =
      std::string("GET ") + kEcho + "&a=1 HTTP/1.1\r\nConnection: close\r\nHost: 127.0.0.1" + '\0' + ".example\r\n\r\n";
  const HttpReply read = Send(nul);
  if (kLayerRefusesFirst) {
    EXPECT_EQ(400, read.status) << read.body;
    EXPECT_EQ(std::string::npos, read.body.find("\"success\":true")) << read.body;
  } else {
    EXPECT_EQ(200, read.status) << read.body;
    EXPECT_EQ(J(R"({"success":true,"data":{"a":1}})"), read.json) << read.body;
  }
}

// A whole request waits for a thread within its budgets: one client address
// and one kind of call each take at most half the threads, past a bound of
// waiting it is 503, and the rest of the threads serve the others.
TEST_F(HttpTest, BudgetsLeaveThreadsForOtherAddressesAndKinds) {
  ServerOptions options;
  options.threads = 4;
  options.queueWaitMs = 300;
  Start(options);
  std::vector<std::unique_ptr<test::Gate>> gates;
  std::vector<std::future<HttpReply>> held;
  for (int i = 0; i < 2; ++i) {
    gates.push_back(std::make_unique<test::Gate>("kind" + std::to_string(i)));
    held.push_back(SendAsync(port_, gates.back()->Target()));
  }
  for (const auto& gate : gates) ASSERT_TRUE(gate->AwaitStarted());
  const char kBusy[] = R"({"success":false,"error":{"code":120,"errors":[{"code":120}]}})";
  test::Gate third("kind-third");
  struct Case {
    const char* name;
    std::string target;
    const char* source;
    int status;
  };
  const std::vector<Case> cases = {
      {"the same kind from another address", third.Target(), "127.0.0.2", 503},
      {"another kind from the same address", std::string(kEcho) + "&a=1", nullptr, 503},
      {"another kind from another address", std::string(kEcho) + "&a=1", "127.0.0.2", 200},
  };
  for (const Case& c : cases) {
    const HttpReply reply = SendAsync(port_, c.target, c.source).get();
    EXPECT_EQ(c.status, reply.status) << c.name << ": " << reply.body;
    if (c.status == 503) {
      EXPECT_EQ(J(kBusy), reply.json) << c.name << ": " << reply.body;
      EXPECT_NE(std::string::npos, reply.headers.find("Retry-After: 1")) << c.name;
    }
  }
  for (size_t i = 0; i < gates.size(); ++i) {
    gates[i]->Release();
    EXPECT_EQ(200, held[i].get().status) << i;
  }
}

// The guard's clock, which only the test moves: a run takes the time the
// test adds while it holds the run at its gate, and nothing else.
std::atomic<int64_t> guardTicks{0};
GuardClock::time_point TestGuardClock() { return GuardClock::time_point(GuardClock::duration(guardTicks.load())); }
struct TestGuardClockInUse {
  TestGuardClockInUse() {
    guardTicks.store(std::chrono::duration_cast<GuardClock::duration>(std::chrono::hours(1)).count());
    SetGuardClock(&TestGuardClock);
  }
  ~TestGuardClockInUse() { SetGuardClock(nullptr); }
  void Add(GuardClock::duration took) { guardTicks += took.count(); }
};

// A quick kind runs on the event loop that read it, without a handler
// thread; a kind that proves slow there goes to the threads, and the loop
// serves its other connections meanwhile; once quick on the threads for the
// quiet period, it is back on the loop. One loop and one thread, so that
// either going the wrong way shows: a quick call sent to the held thread is
// answered busy, a slow one kept on the loop holds up the quick one until
// its own handler gives up, and a call that starts while the thread is held
// runs on the loop.
TEST_F(HttpTest, QuickCallsRunOnTheEventLoopAndASlowKindGoesToTheThreadsAndBack) {
  TestGuardClockInUse clock;
  ServerOptions options;
  options.threads = 1;
  options.eventLoops = 1;
  options.queueWaitMs = 300;
  options.inlineMethods = {"wait", "echo"};
  Start(options);
  const std::string echo = std::string(kEcho) + "&a=1";
  // A kind's first call warms the module up on a handler thread.
  EXPECT_EQ(200, SendAsync(port_, echo).get().status);
  {
    test::Gate warm("warm");
    warm.Release();
    EXPECT_EQ(J(kReleased), SendAsync(port_, warm.Target()).get().json);
  }
  const auto onTheLoop = [&](const char* name) {
    test::Gate hold(std::string(name) + "-thread"), call(name);
    std::future<HttpReply> holding = SendAsync(port_, hold.Target("hold"));
    if (!hold.AwaitStarted()) return false;
    std::future<HttpReply> held = SendAsync(port_, call.Target());
    const bool started = call.AwaitStarted();  // with the one thread held: on the loop
    call.Release();
    hold.Release();
    EXPECT_EQ(J(kReleased), held.get().json) << name;
    EXPECT_EQ(J(kReleased), holding.get().json) << name;
    return started;
  };
  ASSERT_TRUE(onTheLoop("warmed"));
  // Slow on the loop, in a row, long enough to be taken for a blocking kind.
  for (unsigned i = 0; i < kSlowRunsInARow; ++i) {
    test::Gate slow("slow" + std::to_string(i));
    std::future<HttpReply> held = SendAsync(port_, slow.Target());
    ASSERT_TRUE(slow.AwaitStarted());
    clock.Add(kInlineBound * 2);
    slow.Release();
    EXPECT_EQ(J(kReleased), held.get().json);
  }
  {
    test::Gate gate("pool");
    std::future<HttpReply> held = SendAsync(port_, gate.Target());
    ASSERT_TRUE(gate.AwaitStarted());  // holds the one handler thread
    const HttpReply quick = SendAsync(port_, echo).get();
    EXPECT_EQ(200, quick.status) << quick.body;
    EXPECT_EQ(J(R"({"success":true,"data":{"a":1}})"), quick.json) << quick.body;
    EXPECT_FALSE(Answered(held));
    gate.Release();
    EXPECT_EQ(J(kReleased), held.get().json);
  }
  // Quick on the threads for the quiet period.
  clock.Add(kQuietPeriod);
  for (unsigned i = 0; i < kSlowRunsInARow; ++i) {
    test::Gate quick("quick" + std::to_string(i));
    quick.Release();
    EXPECT_EQ(J(kReleased), SendAsync(port_, quick.Target()).get().json);
  }
  EXPECT_TRUE(onTheLoop("returned"));
}

TEST(UnixSocketTest, ServesOnAUnixSocketAndRemovesItWhenStopped) {
  std::string dir = quor::TempTemplate("host-unix-");
  ASSERT_NE(nullptr, mkdtemp(dir.data()));
  const std::string path = std::string(dir) + "/webapi.sock";
  int fd = -1;
  {
    Server server(test::TestDispatcher(), ServerOptions{});
    Listener listener;
    std::string error;
    ASSERT_TRUE(OpenUnixListener(path, &listener, &error)) << error;
    fd = listener.fd.Get();
    std::vector<Listener> listeners;
    listeners.push_back(std::move(listener));
    ASSERT_TRUE(server.Start(std::move(listeners), &error)) << error;
    const HttpReply reply = Exchange(ConnectUnix(path), Request("GET", std::string(kEcho) + "&a=1"));
    EXPECT_EQ(200, reply.status);
    EXPECT_EQ(J(R"({"success":true,"data":{"a":1}})"), reply.json) << reply.body;
  }
  EXPECT_NE(0, access(path.c_str(), F_OK));
  EXPECT_EQ(-1, fcntl(fd, F_GETFD)) << "listening socket left open";
  rmdir(dir.c_str());
}

}  // namespace
}  // namespace quor::host
