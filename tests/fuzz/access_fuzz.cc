// Who calls, on client-chosen text: the session path's request, the
// Cookie and Authorization headers, and a token file's text.
//
// Byte 0 picks the HTTP method and the content type; the rest is split at
// its NUL bytes into a body, a Cookie value, an Authorization value and a
// token file's text. Checked on every input:
//  - a request to the session path is one kind, its body wiped once read;
//    a sign-in has account and password and no reason, anything else no
//    password; a refusal has its reason;
//  - a cookie's value comes out of its header, holding no ';';
//  - a bearer token is the header's text after the scheme, without the
//    blanks around it;
//  - a token file that parses has a scope and 64 lowercase hex digits, and
//    its own text, written back, parses the same;
//  - a session id the store never handed out finds no session, and one it
//    did finds its own.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "access.h"
#include "sign_in.h"
#include "token.h"
#include "token_store.h"

namespace {

void Require(bool holds, const char* what) {
  if (holds) return;
  fprintf(stderr, "access_fuzz: %s\n", what);
  abort();
}

bool LowerHex(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quor::host;
  if (size == 0) return 0;
  static const char* const kMethods[] = {"GET", "POST", "DELETE", "PUT"};
  static const char* const kTypes[] = {"application/json", "application/x-www-form-urlencoded",
                                       "Application/JSON; charset=utf-8", "", "text/plain"};
  const std::string method = kMethods[data[0] & 3];
  const std::string type = kTypes[(data[0] >> 2) % (sizeof kTypes / sizeof kTypes[0])];
  std::vector<std::string> parts;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  for (size_t start = 0;;) {
    const size_t nul = rest.find('\0', start);
    parts.push_back(rest.substr(start, nul == std::string::npos ? std::string::npos : nul - start));
    if (nul == std::string::npos || parts.size() == 4) break;
    start = nul + 1;
  }
  parts.resize(4);
  const std::string& body = parts[0];
  const std::string& cookie = parts[1];
  const std::string& authorization = parts[2];
  const std::string& tokenText = parts[3];

  std::string read = body;
  const SessionAsk ask = ParseSessionAsk(method, type, &read);
  Require(read.empty(), "the body was not wiped");
  using Kind = SessionAsk::Kind;
  if (method == "GET") Require(ask.kind == Kind::kWho, "a GET that does not ask who");
  if (method == "DELETE") Require(ask.kind == Kind::kSignOut, "a DELETE that does not sign out");
  if (ask.kind == Kind::kSignIn) {
    Require(method != "GET" && method != "DELETE" && ask.why.empty(), "a sign-in with a reason");
  } else {
    Require(ask.password.empty(), "a password kept beside a request that is no sign-in");
    if (ask.kind == Kind::kMalformed || ask.kind == Kind::kUnsupported)
      Require(!ask.why.empty(), "refused without a reason");
  }
  const std::string value = CookieValue(cookie.c_str(), kSessionCookie);
  Require(value.find(';') == std::string::npos, "a cookie value with ';'");
  Require(value.empty() || cookie.find(value) != std::string::npos, "a cookie value from elsewhere");
  if (cookie.find(';') == std::string::npos && cookie.find(' ') == std::string::npos)
    Require(CookieValue((std::string(kSessionCookie) + "=" + cookie).c_str(), kSessionCookie) == cookie,
            "a lone cookie's value changed");

  std::string token;
  if (BearerToken(authorization.c_str(), &token)) {
    Require(!token.empty() && token.front() != ' ' && token.front() != '\t' && token.back() != ' ' &&
                token.back() != '\t',
            "a bearer token with blanks around it");
    Require(authorization.find(token, 7) != std::string::npos, "a bearer token from elsewhere");
    Require(AuthorizationMatches(authorization.c_str(), token), "a bearer token that does not match itself");
  }

  bool readWrite = false;
  std::string hash;
  if (ParseTokenText(tokenText, &readWrite, &hash)) {
    Require(LowerHex(hash), "a token file's hash that is no SHA-256");
    bool again = !readWrite;
    std::string hashAgain;
    Require(ParseTokenText(std::string("scope=") + (readWrite ? "read-write" : "read-only") + "\nsha256=" + hash,
                           &again, &hashAgain) &&
                again == readWrite && hashAgain == hash,
            "a token file written back does not parse the same");
  }

  // One session, begun once: only its own id finds it.
  static SessionStore store;
  static std::string id;
  const auto now = SessionStore::Clock::time_point();
  if (id.empty()) {
    std::vector<EndedSession> ended;
    std::string error;
    Require(store.Begin("alice", Role::kViewer, "192.0.2.7", now, &id, &ended, &error), "no session");
  }
  std::optional<EndedSession> ended;
  const std::optional<Session> found = store.Use(value, now, &ended);
  Require(found.has_value() == (value == id), "a session found by another id, or not by its own");
  Require(!ended, "a session ended within its limits");
  return 0;
}
