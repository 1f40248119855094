#include "http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "request.h"

namespace quor::host::test {

namespace {

int Bounded(int fd) {
  if (fd < 0) return fd;
  timeval limit{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  return fd;
}

int ConnectTo(int family, const sockaddr* addr, socklen_t length, const sockaddr* source = nullptr,
              socklen_t sourceLength = 0) {
  const int fd = Bounded(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd < 0) return -1;
  if ((source && bind(fd, source, sourceLength) != 0) || connect(fd, addr, length) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

HttpReply Parse(const std::string& raw) {
  HttpReply reply;
  const size_t headEnd = raw.find("\r\n\r\n");
  if (raw.compare(0, 9, "HTTP/1.1 ") != 0 || headEnd == std::string::npos) return reply;
  reply.received = true;
  reply.status = std::atoi(raw.c_str() + 9);
  const size_t firstLineEnd = raw.find("\r\n");
  reply.headers = raw.substr(firstLineEnd + 2, headEnd - firstLineEnd);
  reply.body = raw.substr(headEnd + 4);
  std::string text = reply.body;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  ParseJson(text, &reply.json);
  return reply;
}

}  // namespace

int ConnectTcp(uint16_t port, const char* source) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  if (source && inet_pton(AF_INET, source, &from.sin_addr) != 1) return -1;
  return ConnectTo(AF_INET, reinterpret_cast<sockaddr*>(&addr), sizeof addr,
                   source ? reinterpret_cast<sockaddr*>(&from) : nullptr, sizeof from);
}

int ConnectUnix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return ConnectTo(AF_UNIX, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
}

bool AwaitRefused(uint16_t port) {
  for (int i = 0; i < 5000; ++i) {
    const int fd = ConnectTcp(port);
    if (fd < 0) return true;
    close(fd);
    usleep(2000);
  }
  return false;
}

HttpReply Exchange(int fd, const std::string& request) {
  HttpReply reply;
  if (fd < 0) return reply;
  for (size_t sent = 0; sent < request.size();) {
    const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may answer and close before reading all
    sent += static_cast<size_t>(n);
  }
  std::string raw;
  char buffer[4096];
  for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) raw.append(buffer, static_cast<size_t>(n));
  close(fd);
  return Parse(raw);
}

HttpReply ReadAnswer(int fd) {
  std::string raw;
  char buffer[4096];
  for (;;) {
    const size_t headEnd = raw.find("\r\n\r\n");
    if (headEnd != std::string::npos) {
      const HttpReply head = Parse(raw.substr(0, headEnd + 4));
      const size_t at = head.headers.find("Content-Length: ");
      const size_t length = at == std::string::npos ? 0 : std::strtoul(head.headers.c_str() + at + 16, nullptr, 10);
      if (raw.size() >= headEnd + 4 + length) return Parse(raw.substr(0, headEnd + 4 + length));
    }
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return HttpReply();
    raw.append(buffer, static_cast<size_t>(n));
  }
}

std::string Request(const std::string& method, const std::string& target,
                    const std::string& extraHeaders, const std::string& body) {
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" +
                        extraHeaders;
  if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return request + "\r\n" + body;
}

}  // namespace quor::host::test
