// A small blocking HTTP/1.1 client for the tests: one request per
// connection, read until the server closes.
#ifndef QUOR_HOST_TESTS_HTTP_CLIENT_H
#define QUOR_HOST_TESTS_HTTP_CLIENT_H

#include <cstdint>
#include <string>

#include <json/value.h>

namespace quor::host::test {

struct HttpReply {
  bool received = false;  ///< a status line arrived
  int status = 0;
  std::string headers;    ///< header lines as sent, without the status line
  std::string body;
  Json::Value json;       ///< the body parsed, null when it is not JSON
};

/// Connects to 127.0.0.1:port, from the loopback address `source` when
/// given, or -1. Reads and writes give up after ten seconds, so a hung
/// server fails a test instead of stalling it.
int ConnectTcp(uint16_t port, const char* source = nullptr);
/// Connects to a Unix socket, or -1; same bound as ConnectTcp.
int ConnectUnix(const std::string& path);

/// Waits until 127.0.0.1:port refuses connections (a server stopping);
/// false after a generous bound.
bool AwaitRefused(uint16_t port);

/// Sends `request` (bytes as given) on `fd`, reads the reply, closes `fd`.
HttpReply Exchange(int fd, const std::string& request);

/// Reads one answer on `fd`, by its Content-Length, leaving `fd` open for
/// the next; received is false when the connection ended first.
HttpReply ReadAnswer(int fd);

/// Builds a request with Host and "Connection: close"; `extraHeaders` are
/// whole lines ending in "\r\n". A non-empty body gets a Content-Length.
std::string Request(const std::string& method, const std::string& target,
                    const std::string& extraHeaders = "", const std::string& body = "");

}  // namespace quor::host::test

#endif  // QUOR_HOST_TESTS_HTTP_CLIENT_H
