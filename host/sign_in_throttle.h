// Slows down guessing of the access token: wrong tokens from one client
// address make that address's next answers wait, and past a count they are
// refused with 429, while other addresses and the right token go unhindered.
#ifndef QUOR_HOST_SIGN_IN_THROTTLE_H
#define QUOR_HOST_SIGN_IN_THROTTLE_H

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace quor::host {

struct ThrottleSettings {
  unsigned freeFailures = 5;                  ///< wrong tokens of a window answered at once
  std::chrono::milliseconds step{500};        ///< added to the wait for each one past those
  std::chrono::milliseconds maxDelay{4000};   ///< the longest wait
  unsigned refuseAfter = 20;                  ///< past this many in a window: 429
  std::chrono::seconds window{60};            ///< an address's count starts afresh after this
  size_t maxAddresses = 4096;                 ///< addresses tracked at once
  /// What the summary line counts, and by what: "48 wrong tokens in 60 s
  /// from 9 addresses (most from 192.0.2.99: 40)". Keys are addresses
  /// (IPv6 by /64, see KeyOf) unless `byAddress` is false.
  const char* failure = "wrong token";
  const char* failures = "wrong tokens";
  const char* key = "address";
  const char* keys = "addresses";
  const char* from = "from";
  bool byAddress = true;
};

/// The table of failed sign-ins by client address. Thread-safe. Memory is
/// bounded by `maxAddresses`: when the table is full, addresses whose window
/// is over go first, then the one whose last failure is oldest. IPv6 clients
/// count by their /64, which one machine usually holds whole.
class SignInThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  /// How the answer to a wrong token goes.
  struct Verdict {
    std::chrono::milliseconds delay{0};  ///< wait this long before answering
    bool refuse = false;                 ///< answer 429 instead of 401
    unsigned retryAfter = 0;             ///< seconds until the address's window ends, when refusing
  };
  /// `log` gets the summary lines (default: syslog at LOG_WARNING).
  explicit SignInThrottle(ThrottleSettings settings = {}, std::function<void(const std::string&)> log = nullptr);

  /// A request from `address` ("192.0.2.7", "2001:db8::7") showed a wrong token.
  Verdict Failed(const std::string& address, Clock::time_point now);

  /// Whether the next failure of `address` would be refused with 429.
  bool Refused(const std::string& address, Clock::time_point now) const;

  /// Logs one line for a window of the log that is over, with its counts:
  /// wrong tokens, addresses, the address with the most, answers refused
  /// with 429. Called on every failure, and now and then by the server so
  /// that the last window is not left unsaid.
  void Flush(Clock::time_point now);

  /// Addresses tracked now.
  size_t Tracked() const;

  /// The key an address counts under: itself for IPv4, its /64 for IPv6.
  static std::string KeyOf(const std::string& address);

 private:
  struct Entry {
    Clock::time_point windowStart, lastFailure;
    unsigned failures = 0;
    unsigned logFailures = 0;  // in the log's window numbered logWindow
    unsigned long logWindow = 0;
  };
  void FlushLocked(Clock::time_point now);
  void MakeRoom(Clock::time_point now);

  const ThrottleSettings settings_;
  const std::function<void(const std::string&)> log_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
  // The log's window: from the first failure after the last line.
  unsigned long logWindow_ = 1;
  Clock::time_point logStart_;
  unsigned logWrong_ = 0, logRefused_ = 0, logAddresses_ = 0, logTopCount_ = 0;
  std::string logTop_;
};

}  // namespace quor::host

#endif  // QUOR_HOST_SIGN_IN_THROTTLE_H
