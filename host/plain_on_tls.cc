#include "plain_on_tls.h"

#include "browser_guard.h"
#include "net_text.h"

namespace quor::host {

namespace {

// Text fit to be sent back in a header line: visible ASCII only.
bool Visible(std::string_view text) {
  for (const char c : text)
    if (c <= ' ' || c > '~') return false;
  return !text.empty();
}

// The value of the header `name` (lowercase; the header's case does not
// count) in `headers`, the lines after the request line; `*found` says
// whether it was there.
std::string HeaderValue(std::string_view headers, std::string_view name, bool* found) {
  *found = false;
  for (size_t at = 0; at < headers.size();) {
    const size_t end = headers.find("\r\n", at);
    const std::string_view line = headers.substr(at, end == std::string_view::npos ? end : end - at);
    if (line.empty()) break;  // the end of the header block
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos && AsciiLower(std::string(line.substr(0, colon))) == name) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      *found = true;
      return std::string(value);
    }
    if (end == std::string_view::npos) break;
    at = end + 2;
  }
  return "";
}

}  // namespace

std::string PlainHttpOnTlsAnswer(std::string_view sent, const sockaddr* local, socklen_t localLength,
                                 const std::vector<std::string>& serverNames) {
  // The request line: METHOD SP TARGET SP VERSION.
  const size_t lineEnd = sent.find("\r\n");
  const std::string_view line = sent.substr(0, lineEnd);
  const size_t space = line.find(' ');
  const size_t space2 = space == std::string_view::npos ? space : line.find(' ', space + 1);
  const std::string_view method = line.substr(0, space);
  std::string_view target;
  if (space2 != std::string_view::npos) target = line.substr(space + 1, space2 - space - 1);
  bool hasHost = false;
  const std::string host =
      lineEnd == std::string_view::npos ? "" : HeaderValue(sent.substr(lineEnd + 2), "host", &hasHost);
  // A Host the rule allows names the host as the client reached it; any
  // other is an attacker's to choose, and is not sent back.
  const bool hostAllowed = hasHost && Visible(host) && HostAllowed(host.c_str(), local, localLength, serverNames);
  const std::string base = "https://" + (hostAllowed ? host : EndpointText(local, localLength));
  const bool redirect = hostAllowed && (method == "GET" || method == "HEAD") && Visible(target) && target[0] == '/';
  const std::string url = base + (redirect ? std::string(target) : "/");
  const std::string body = "This port speaks HTTPS only: use " + url + "\n";
  std::string answer = redirect ? "HTTP/1.1 301 Moved Permanently\r\nLocation: " + url + "\r\n"
                                : "HTTP/1.1 400 Bad Request\r\n";
  answer += "Content-Type: text/plain; charset=utf-8\r\nCache-Control: no-store\r\n"
            "X-Content-Type-Options: nosniff\r\nConnection: close\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n";
  if (method != "HEAD") answer += body;
  return answer;
}

}  // namespace quor::host
