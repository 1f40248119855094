// The sessions of accounts signed in with their password: random ids the
// browser keeps in a cookie, ended by sign-out, by an idle and an absolute
// limit, or when the account's role changes.
#ifndef QUOR_HOST_SESSION_STORE_H
#define QUOR_HOST_SESSION_STORE_H

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "roles.h"

namespace quor::host {

struct SessionLimits {
  std::chrono::seconds idle{15 * 60};        ///< ended after this long without a request
  std::chrono::seconds absolute{8 * 3600};   ///< ended this long after its sign-in, used or not
  size_t perAccount = 32;                    ///< an account's least recently used goes past this
  size_t total = 4096;                       ///< the least recently used of all goes past this
};

struct Session {
  std::string account;
  Role role = Role::kNone;
  std::string address;  ///< where it signed in from
  std::chrono::steady_clock::time_point begun, used;
};

/// An ended session and why it ended, for the audit line.
struct EndedSession {
  Session session;
  std::string why;  ///< "idle for 900 s", "8 h after its sign-in", ...
};

/// Thread-safe. Ids are 128 random bits as 22 base64url characters; the
/// store keeps only their SHA-256, so that a look-up's timing says nothing
/// of a valid id, and a dump of the host's memory none. Time is given by
/// the caller (steady), so that tests need no waiting.
class SessionStore {
 public:
  using Clock = std::chrono::steady_clock;
  explicit SessionStore(SessionLimits limits = {});

  /// A new session; false with `*error` when no randomness could be had.
  /// Makes room within the limits first: what that ends is appended to
  /// `*ended`.
  bool Begin(const std::string& account, Role role, const std::string& address, Clock::time_point now,
             std::string* id, std::vector<EndedSession>* ended, std::string* error);

  /// The session of `id`, its idle time started again; none for an unknown
  /// id, or one past a limit, which ends here (then in `*ended`).
  std::optional<Session> Use(const std::string& id, Clock::time_point now, std::optional<EndedSession>* ended);

  /// As Use, but the idle time goes on: for a request not yet known to be
  /// one the session's page sent.
  std::optional<Session> Find(const std::string& id, Clock::time_point now, std::optional<EndedSession>* ended);

  /// Ends the session of `id` (sign-out); what it was, if any.
  std::optional<Session> End(const std::string& id);

  /// Ends every session of `account` whose role is not `role`.
  std::vector<EndedSession> EndUnlessRole(const std::string& account, Role role, const std::string& why);

  /// Ends the sessions past a limit.
  std::vector<EndedSession> Sweep(Clock::time_point now);

  /// Every account with a session, with the role it signed in with.
  std::map<std::string, Role> Accounts() const;

  size_t size() const;

  const SessionLimits& limits() const { return limits_; }

  /// The form of an id the store hands out.
  static bool WellFormed(const std::string& id);

 private:
  using Table = std::map<std::string, Session>;  // by the id's hash
  // Why the session is past a limit at `now`, or "".
  std::string PastLimit(const Session& session, Clock::time_point now) const;
  void SweepLocked(Clock::time_point now, std::vector<EndedSession>* ended);
  std::optional<Session> Look(const std::string& id, Clock::time_point now, std::optional<EndedSession>* ended,
                              bool use);
  // Ends the least recently used of those `pick` chooses; lock held.
  template <typename Pick>
  void EndOldest(Pick pick, std::vector<EndedSession>* ended);

  const SessionLimits limits_;
  mutable std::mutex mutex_;
  Table sessions_;
};

}  // namespace quor::host

#endif  // QUOR_HOST_SESSION_STORE_H
