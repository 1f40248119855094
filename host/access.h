// Who calls: the one place where a request's caller and role are decided
// (the token of --token-file, a named token, a session's cookie, or nobody
// when the host asks for none), and where a method's right is checked.
#ifndef QUOR_HOST_ACCESS_H
#define QUOR_HOST_ACCESS_H

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pam_auth.h"
#include "roles.h"
#include "session_store.h"
#include "sign_in_throttle.h"
#include "token_store.h"
#include "unique_fd.h"

namespace quor::host {

struct AccessOptions {
  /// The name of the token of --token-file in the audit trail.
  std::string tokenFileName = "token";
  /// Named tokens, one file each (token_store.h); empty: none.
  std::string tokenDir;
  /// Sign-in with an account and its password through PAM.
  bool passwords = false;
  std::string pamService = kPamService;
  std::string pamConfDir;  ///< a folder of PAM service files instead of the system's (tests)
  RoleGroups groups;
  /// How an account's role is found; null: SystemRoleOf with `groups`.
  RoleLookup roleOf;
  SessionLimits sessions;
  std::vector<std::string> readMethods = kReadMethods;
  /// PAM conversations at a time (one address or account at most half),
  /// how long one may wait for its turn, and how long its answer waits.
  unsigned pamThreads = 4;
  std::chrono::milliseconds pamQueueWait{5000};
  std::chrono::milliseconds pamTimeout{10000};
  /// How often the roles of the accounts signed in are looked at again.
  std::chrono::milliseconds roleCheck{1000};
  /// Wrong passwords, by client address and by account.
  ThrottleSettings passwordThrottle;
};

/// Who a request comes from.
struct Caller {
  enum class Via {
    kNobody,     ///< no valid credential, on a host that wants one
    kOpen,       ///< a host that asks for none
    kTokenFile,  ///< the token of --token-file
    kToken,      ///< a named token
    kSession,    ///< a session's cookie
  };
  Via via = Via::kNobody;
  std::string name;  ///< the account or the token's name
  Role role = Role::kNone;
  std::string sessionId;  ///< kSession; also an ended session's, to clear its cookie
  bool endedSession = false;  ///< a session cookie came whose session had ended

  /// "account NAME", "token NAME", "anyone" (open), "nobody".
  std::string Who() const;
};

/// The cookie that holds a session id. Secure, which browsers also take
/// over plain HTTP on loopback, a secure context to them.
inline constexpr const char* kSessionCookie = "__Host-quor-session";

/// The Set-Cookie value that hands `id` to the browser, or (`id` empty)
/// ends the cookie.
std::string SessionCookieHeader(const std::string& id);

/// The value of the cookie `name` in a Cookie header, "" when absent.
std::string CookieValue(const char* header, const char* name);

/// Whether a host with the token `token` and `options` asks every request
/// for a credential: when any is configured (a token file, a token folder,
/// password sign-in).
bool CredentialsRequired(const std::optional<std::string>& token, const AccessOptions& options);

/// The host's credentials and sessions. Thread-safe; Start and Stop from
/// one thread.
class Access {
 public:
  /// `token`: the token of --token-file, if any.
  Access(std::optional<std::string> token, AccessOptions options);
  Access(const Access&) = delete;
  Access& operator=(const Access&) = delete;
  ~Access();  ///< Stop()

  /// Reads the named tokens and starts the threads that watch them and
  /// the signed-in accounts' roles.
  bool Start(std::string* error);
  void Stop();

  /// CredentialsRequired of this host.
  bool Required() const;

  /// The caller of a request: by its Authorization header (a bearer token)
  /// when it has one, else by its session cookie. A session past its limits
  /// ends here, with its audit line; one within them goes on idling until
  /// Used, so that a request refused as another site's keeps none alive.
  Caller Identify(const char* authorization, const char* cookie, std::chrono::steady_clock::time_point now);

  /// A request of `caller` passed the checks of a page's own: its session,
  /// if it has one, starts its idle time again.
  void Used(const Caller& caller, std::chrono::steady_clock::time_point now);

  /// Whether `caller` may call `method`.
  bool MayCall(const Caller& caller, const std::string& method) const;

  /// The sign-in's check, on a thread that may block: PAM, then the role.
  /// `*role` is the account's when the password passed, else none.
  PamVerdict CheckPassword(const std::string& account, const std::string& password, const std::string& client,
                           Role* role) const;

  /// Whether another wrong password from `client` or for `account` would be
  /// refused outright (429): then no PAM conversation is started.
  bool PasswordsRefused(const std::string& account, const std::string& client,
                        std::chrono::steady_clock::time_point now) const;

  /// A sign-in refused (a wrong password, an account of no role, one
  /// refused outright): its audit line, with `reason` (none when empty),
  /// and how its answer is held, by the worse of the two throttles.
  SignInThrottle::Verdict RefusePassword(const std::string& account, const std::string& client,
                                         const std::string& reason, std::chrono::steady_clock::time_point now);

  /// A session for an account whose password passed; false with `*error`.
  bool BeginSession(const std::string& account, Role role, const std::string& client,
                    std::chrono::steady_clock::time_point now, std::string* id, std::string* error);

  /// Sign-out: ends the caller's session, if it has one, with its audit line.
  void SignOut(const Caller& caller, const std::string& client);

  /// Ends the sessions past their limits; now and then, by the server.
  void Sweep(std::chrono::steady_clock::time_point now);

  const AccessOptions& options() const { return options_; }
  SessionStore& sessions() { return sessions_; }

 private:
  void WatchTokens();
  void WatchRoles();
  void CheckRoles();
  Role RoleOf(const std::string& account) const;
  static void AuditEnded(const std::vector<EndedSession>& ended);

  const std::optional<std::string> token_;
  const AccessOptions options_;
  SessionStore sessions_;
  SignInThrottle byAddress_, byAccount_;
  std::unique_ptr<TokenStore> tokens_;
  UniqueFd wake_[2];  // a pipe that ends the token folder's watch
  std::thread tokenWatcher_, roleWatcher_;
  std::mutex stopMutex_;
  std::condition_variable stop_;
  bool stopping_ = false;
};

}  // namespace quor::host

#endif  // QUOR_HOST_ACCESS_H
