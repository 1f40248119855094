// What the host serves with: its options and the constants of its serving.
#ifndef QUOR_HOST_SERVER_OPTIONS_H
#define QUOR_HOST_SERVER_OPTIONS_H

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "access.h"
#include "sign_in_throttle.h"

namespace quor::host {

/// The path clients send requests to.
inline constexpr const char* kEntryPath = "/webapi/entry.cgi";

struct ServerOptions {
  /// Handler threads; one client address or one kind of call gets at most
  /// half of them at a time (handler_pool.h).
  unsigned threads = 16;
  /// Event loops per listener, each a thread reading and writing its share
  /// of the connections; 0: one per CPU the host may run on.
  unsigned eventLoops = 0;
  /// Methods (of any API) run on the event loop that read the request,
  /// without a handler thread: calls known to take microseconds. A kind of
  /// call whose runs there prove slow (kInlineBound) goes to the handler
  /// threads until they are quick again (kQuietPeriod).
  std::vector<std::string> inlineMethods = {"get"};
  unsigned maxConnections = 1024;   ///< open connections per listener
  unsigned perIpConnections = 64;   ///< per client address (TCP listeners)
  unsigned timeoutSeconds = 30;     ///< idle connection timeout
  /// A request's whole header block must arrive within this long of its
  /// first byte (of the previous answer, on a kept-alive connection),
  /// however it trickles in.
  unsigned headerTimeoutSeconds = 10;
  /// Slowest body rate, bytes a second: a body of N bytes has N / bodyRate
  /// seconds past the header deadline.
  unsigned bodyRate = 1024;
  /// A whole request waits at most this long for a handler thread, then
  /// gets 503.
  unsigned queueWaitMs = 1000;
  /// The longest a call may legitimately hold a handler thread: its
  /// programs' time limits together, and a margin. The handler threads all
  /// held this long, and then half the watchdog's period with nothing
  /// starting or ending, stop the watchdog's pings.
  std::chrono::seconds longestCall{600};
  /// The HTTP layer's memory per connection, which bounds the request line
  /// and headers: it holds the longest token's or a browser's header block
  /// and the answer's headers, while bodies stream through it. The layer
  /// clears all of it at each kept-alive reset, so this is most of what an
  /// idle kept-alive connection costs.
  size_t memoryLimit = 6 * 1024;
  size_t maxBody = 64 * 1024;       ///< request body limit, larger is 413/107
  /// When set, every request on every listener must carry
  /// "Authorization: Bearer <token>" (401/119 otherwise), or another
  /// credential of `access`.
  std::optional<std::string> token;
  /// The other credentials: named tokens, sign-in with a password and its
  /// sessions, and the roles (access.h).
  AccessOptions access;
  /// Names besides loopback, "localhost" and the listener's own address
  /// that a request's Host header may give (browser_guard.h).
  std::vector<std::string> serverNames;
  /// A folder of page files served on every other path than the entry
  /// point (static_files.h); empty: none, those paths are 404.
  std::string webRoot;
  /// The PEM certificate and key of the listeners marked `tls`.
  std::string tlsCertPem, tlsKeyPem;
  /// Its SHA-256 fingerprint, which every HTTPS answer carries in
  /// kFingerprintHeader so that the page can tell when it changed.
  std::string tlsFingerprint;
  /// How wrong tokens slow their address down (with a token only).
  ThrottleSettings throttle;
  /// Who may call on a Unix socket besides root and the host's own user:
  /// the members of this group (-1: the host's own group).
  gid_t unixGroup = static_cast<gid_t>(-1);
};

/// How long a call may hold its event loop busy, and with it that loop's
/// other connections, before its kind is handed to the handler threads
/// instead: after kSlowRunsInARow runs longer than this in a row, or one
/// longer than kInlineRunLimit. A lone slow run is taken for the kernel's
/// doing (an interrupt, a preemption), which the clock cannot tell apart.
inline constexpr std::chrono::microseconds kInlineBound{2000};
inline constexpr unsigned kSlowRunsInARow = 3;
inline constexpr std::chrono::milliseconds kInlineRunLimit{200};
/// A kind on the handler threads returns to the event loops once its runs
/// there were quick (kInlineBound / 2, no kSlowRunsInARow slower in a row)
/// for this long; twice as long, up to 8 times, when it was sent back
/// again soon after its last return.
inline constexpr std::chrono::seconds kQuietPeriod{10};

/// The TLS versions and ciphers the host offers: GnuTLS's secure set, TLS
/// 1.2 and 1.3 only, and of it the AEAD ciphers of forward secrecy alone:
/// ECDHE with AES-GCM or ChaCha20-Poly1305 (no CBC with its SHA-1 MAC, no
/// CCM, no RSA key exchange). The cipher list is one for both versions, so
/// TLS 1.3 goes without its CCM suite too, which browsers do not offer.
/// The host's order decides, AES-128-GCM first: its suites hash with
/// SHA-256, where AES-256-GCM's (which OpenSSL's clients list first) take
/// SHA-384, run on SHA-512's costlier compression, for the transcript, the
/// key schedule and TLS 1.2's PRF.
inline constexpr const char* kTlsPriorities =
    "SECURE:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2:-CIPHER-ALL:+AES-128-GCM:+CHACHA20-POLY1305:+AES-256-GCM:"
    "-MAC-ALL:+AEAD:-KX-ALL:+ECDHE-ECDSA:+ECDHE-RSA:%SERVER_PRECEDENCE";

inline constexpr const char* kFingerprintHeader = "Quor-Certificate-Sha256";

}  // namespace quor::host

#endif  // QUOR_HOST_SERVER_OPTIONS_H
