#include "access.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "audit.h"
#include "token.h"

namespace quor::host {

namespace {

ThrottleSettings ByAccount(ThrottleSettings settings) {
  settings.key = "account";
  settings.keys = "accounts";
  settings.from = "for";
  settings.byAddress = false;
  return settings;
}

ThrottleSettings Passwords(ThrottleSettings settings) {
  settings.failure = "wrong password";
  settings.failures = "wrong passwords";
  return settings;
}

}  // namespace

std::string Caller::Who() const {
  switch (via) {
    case Via::kOpen: return "anyone";
    case Via::kTokenFile:
    case Via::kToken: return "token " + name;
    case Via::kSession: return "account " + name;
    case Via::kNobody: break;
  }
  return "nobody";
}

std::string SessionCookieHeader(const std::string& id) {
  return std::string(kSessionCookie) + "=" + id + "; Path=/; Secure; HttpOnly; SameSite=Strict" +
         (id.empty() ? "; Max-Age=0" : "");
}

std::string CookieValue(const char* header, const char* name) {
  if (!header) return "";
  const std::string text = header, wanted = std::string(name) + "=";
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find(';', at), text.size());
    size_t begin = text.find_first_not_of(' ', at);
    if (begin < end && text.compare(begin, wanted.size(), wanted) == 0) {
      begin += wanted.size();
      return text.substr(begin, text.find_last_not_of(' ', end - 1) + 1 - begin);
    }
    at = end + 1;
  }
  return "";
}

Access::Access(std::optional<std::string> token, AccessOptions options)
    : token_(std::move(token)), options_(std::move(options)),
      sessions_(options_.sessions), byAddress_(Passwords(options_.passwordThrottle)),
      byAccount_(ByAccount(Passwords(options_.passwordThrottle))) {}

Access::~Access() { Stop(); }

bool CredentialsRequired(const std::optional<std::string>& token, const AccessOptions& options) {
  return token || !options.tokenDir.empty() || options.passwords;
}

bool Access::Required() const { return CredentialsRequired(token_, options_); }

bool Access::Start(std::string* error) {
  if (!options_.tokenDir.empty()) {
    tokens_ = std::make_unique<TokenStore>(options_.tokenDir, geteuid());
    if (!tokens_->Start(error)) return false;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
      *error = std::string("pipe: ") + std::strerror(errno);
      return false;
    }
    wake_[0].Reset(ends[0]);
    wake_[1].Reset(ends[1]);
    tokenWatcher_ = std::thread([this] { WatchTokens(); });
  }
  if (options_.passwords) roleWatcher_ = std::thread([this] { WatchRoles(); });
  return true;
}

void Access::Stop() {
  {
    std::lock_guard<std::mutex> lock(stopMutex_);
    stopping_ = true;
  }
  stop_.notify_all();
  if (tokenWatcher_.joinable()) {
    const char byte = 1;
    while (write(wake_[1].Get(), &byte, 1) < 0 && errno == EINTR) {
    }
    tokenWatcher_.join();
  }
  if (roleWatcher_.joinable()) roleWatcher_.join();
}

// The token folder's changes, at once.
void Access::WatchTokens() {
  for (;;) {
    pollfd fds[2] = {{wake_[0].Get(), POLLIN, 0}, {tokens_->WatchFd(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[0].revents) return;
    if (fds[1].revents) tokens_->Refresh();
  }
}

// The roles of the accounts signed in, at every `roleCheck`, on a thread of
// their own: a lookup the user database holds up (a directory server that
// does not answer) delays no token's revocation.
void Access::WatchRoles() {
  std::unique_lock<std::mutex> lock(stopMutex_);
  while (!stop_.wait_for(lock, options_.roleCheck, [this] { return stopping_; })) {
    lock.unlock();
    CheckRoles();
    lock.lock();
  }
}

Role Access::RoleOf(const std::string& account) const {
  return options_.roleOf ? options_.roleOf(account) : SystemRoleOf(account, options_.groups);
}

void Access::CheckRoles() {
  for (const auto& [account, role] : sessions_.Accounts()) {
    const Role now = RoleOf(account);
    if (now == role) continue;
    AuditEnded(sessions_.EndUnlessRole(account, now,
                                       std::string("its role changed from ") + RoleName(role) + " to " + RoleName(now)));
  }
}

void Access::AuditEnded(const std::vector<EndedSession>& ended) {
  for (const EndedSession& e : ended)
    Audit("session of account " + e.session.account + " from " + e.session.address + " ended: " + e.why);
}

Caller Access::Identify(const char* authorization, const char* cookie, std::chrono::steady_clock::time_point now) {
  Caller caller;
  if (!Required()) {
    caller.via = Caller::Via::kOpen;
    caller.role = Role::kAdministrator;
    return caller;
  }
  // A header decides alone: a cookie beside a wrong token makes up for nothing.
  if (authorization) {
    std::string given;
    if (!BearerToken(authorization, &given)) return caller;
    if (token_ && TokenMatches(given, *token_)) {
      caller.via = Caller::Via::kTokenFile;
      caller.name = options_.tokenFileName;
      caller.role = Role::kAdministrator;
    } else if (const std::optional<NamedToken> named = tokens_ ? tokens_->Match(given) : std::nullopt) {
      caller.via = Caller::Via::kToken;
      caller.name = named->name;
      caller.role = host::RoleOf(*named);
    }
    explicit_bzero(given.data(), given.size());
    return caller;
  }
  caller.sessionId = CookieValue(cookie, kSessionCookie);
  if (caller.sessionId.empty()) return caller;
  std::optional<EndedSession> ended;
  if (const std::optional<Session> session = sessions_.Find(caller.sessionId, now, &ended)) {
    caller.via = Caller::Via::kSession;
    caller.name = session->account;
    caller.role = session->role;
  } else {
    caller.endedSession = true;
    if (ended) AuditEnded({*ended});
  }
  return caller;
}

void Access::Used(const Caller& caller, std::chrono::steady_clock::time_point now) {
  if (caller.via != Caller::Via::kSession) return;
  std::optional<EndedSession> ended;
  sessions_.Use(caller.sessionId, now, &ended);
  if (ended) AuditEnded({*ended});
}

bool Access::MayCall(const Caller& caller, const std::string& method) const {
  return RoleMayCall(caller.role, method, options_.readMethods);
}

PamVerdict Access::CheckPassword(const std::string& account, const std::string& password, const std::string& client,
                                 Role* role) const {
  *role = Role::kNone;
  PamVerdict verdict = PamCheck(options_.pamService, options_.pamConfDir, account, password, client);
  if (!verdict.ok) return verdict;
  *role = RoleOf(account);
  if (*role == Role::kNone) {
    verdict.ok = false;
    verdict.reason = "in neither " + options_.groups.administrators + " nor " + options_.groups.viewers;
  }
  return verdict;
}

bool Access::PasswordsRefused(const std::string& account, const std::string& client,
                              std::chrono::steady_clock::time_point now) const {
  return byAddress_.Refused(client, now) || byAccount_.Refused(account, now);
}

SignInThrottle::Verdict Access::RefusePassword(const std::string& account, const std::string& client,
                                               const std::string& reason, std::chrono::steady_clock::time_point now) {
  if (!reason.empty()) Audit("sign-in refused for account " + account + " from " + client + ": " + reason);
  SignInThrottle::Verdict address = byAddress_.Failed(client, now), named = byAccount_.Failed(account, now);
  address.delay = std::max(address.delay, named.delay);
  if (named.refuse) {
    address.retryAfter = address.refuse ? std::max(address.retryAfter, named.retryAfter) : named.retryAfter;
    address.refuse = true;
  }
  return address;
}

bool Access::BeginSession(const std::string& account, Role role, const std::string& client,
                          std::chrono::steady_clock::time_point now, std::string* id, std::string* error) {
  std::vector<EndedSession> ended;
  const bool begun = sessions_.Begin(account, role, client, now, id, &ended, error);
  AuditEnded(ended);
  if (begun) Audit("sign-in of account " + account + " (" + RoleName(role) + ") from " + client);
  return begun;
}

void Access::SignOut(const Caller& caller, const std::string& client) {
  if (caller.via != Caller::Via::kSession) return;
  if (sessions_.End(caller.sessionId)) Audit("sign-out of account " + caller.name + " from " + client);
}

void Access::Sweep(std::chrono::steady_clock::time_point now) {
  AuditEnded(sessions_.Sweep(now));
  byAddress_.Flush(now);
  byAccount_.Flush(now);
}

}  // namespace quor::host
