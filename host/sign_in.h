// The session path: who the caller is (GET), sign-in with an account and
// its password (POST), sign-out (DELETE); and the queue that runs the PAM
// conversations of sign-ins off the event loops, bounded in number and time.
#ifndef QUOR_HOST_SIGN_IN_H
#define QUOR_HOST_SIGN_IN_H

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <json/value.h>

#include "access.h"
#include "handler_pool.h"
#include "host_code.h"

namespace quor::host {

/// The session path, beside the entry point.
inline constexpr const char* kSessionPath = "/webapi/session";

/// What a request to the session path asks.
struct SessionAsk {
  enum class Kind { kWho, kSignIn, kSignOut, kMalformed, kUnsupported };
  Kind kind = Kind::kMalformed;
  std::string account, password;  ///< kSignIn
  std::string why;                ///< kMalformed, kUnsupported: never a value
  ~SessionAsk();                  ///< wipes the password
};

/// GET asks who, DELETE signs out, POST signs in with "account" and
/// "password" in a form or JSON body (each given once, both text, nothing
/// else beside them). `body` is wiped once read.
SessionAsk ParseSessionAsk(const std::string& httpMethod, const std::string& contentType, std::string* body);

/// An account name the host passes to PAM: 1 to 64 visible ASCII
/// characters. Any other is answered as a wrong password, unasked.
bool AccountNameValid(const std::string& account);

/// What GET answers of `caller`: {"signed_in", "via", "account" or
/// "token", "role", "password_sign_in", and for a session "idle_limit" and
/// "absolute_limit" in seconds}.
Json::Value CallerData(const Caller& caller, const AccessOptions& options);

/// The success envelope around `data`.
Json::Value SuccessEnvelope(const Json::Value& data);

/// The cross-site rule for a request that carries the session cookie, or
/// that signs in or out: as IsCrossSite, and a request showing neither
/// Sec-Fetch-Site nor Origin is refused too, since a cookie goes with any
/// request its browser makes.
bool CookieRequestCrossSite(const char* fetchSite, const char* origin, const char* host, bool https);

/// A sign-in's check as it ended.
struct SignInResult {
  bool busy = false;  ///< not checked: no turn within the wait, no answer within the time, or the host stopping
  PamVerdict verdict;
  Role role = Role::kNone;
};

/// Runs sign-in checks on threads of their own (a HandlerPool: one address
/// or account at most half of them). A check that waits past `wait` for
/// its turn, or runs past `timeout`, is answered busy, and its late result
/// dropped: PAM cannot be interrupted, but nobody waits for it.
class SignInQueue {
 public:
  using Clock = std::chrono::steady_clock;
  SignInQueue(unsigned threads, std::chrono::milliseconds wait, std::chrono::milliseconds timeout);
  SignInQueue(const SignInQueue&) = delete;
  SignInQueue& operator=(const SignInQueue&) = delete;
  ~SignInQueue();  ///< Stop()

  /// `done` is called exactly once, on any thread: with what `check`
  /// returned, or busy.
  void Submit(const std::string& address, const std::string& account, std::function<SignInResult()> check,
              std::function<void(const SignInResult&)> done);

  /// Answers busy the checks running past their time.
  void Expire(Clock::time_point now);

  /// Answers busy every check not done yet, then joins the threads once
  /// those running return.
  void Stop();

 private:
  struct Flight;
  const std::chrono::milliseconds timeout_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Flight>> flights_;
  HandlerPool pool_;
};

}  // namespace quor::host

#endif  // QUOR_HOST_SIGN_IN_H
