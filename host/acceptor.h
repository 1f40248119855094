// Taking connections: accept, admission by the connection table, the 503
// past it, the hand-over once the first byte is in, and the timer.
#ifndef QUOR_HOST_ACCEPTOR_H
#define QUOR_HOST_ACCEPTOR_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "access_log.h"
#include "connections.h"
#include "host_code.h"
#include "listener.h"
#include "unique_fd.h"

namespace quor::host {

/// Accepts on every listener on a thread of its own. A new connection is
/// held in this thread's epoll until its first byte (a browser opens some
/// ahead of their requests), then handed over. Out of descriptors, a reserve
/// one is given up to answer 503 and close, the listener rests a tick, and a
/// line a second says how many were refused: it never spins.
class Acceptor {
 public:
  struct Hooks {
    /// Gives a connection whose first byte is in to the HTTP layer; false
    /// when it refused it (it closed the socket).
    std::function<bool(Connection*)> handOver;
    /// Every tick (a tenth of a second), on the acceptor's thread: the only
    /// one that closes pending connections, so a sweep may.
    std::function<void(Clock::time_point)> tick;
    /// Asked of each accepted connection before admission: an answer to
    /// write before closing it instead (null: it goes on). Optional.
    std::function<const std::string*(int fd, size_t listener)> refusal;
    /// Asked of a connection to an HTTPS listener whose first byte begins
    /// no TLS handshake, with what it sent so far: the plain answer to write
    /// before closing it. Optional: without it, it is handed over too.
    std::function<std::string(const Connection& conn, std::string_view sent)> plainOnTls;
    /// The connection `id`, whose answer was held back or whose request
    /// was queued, gave its place: to let go now (Admission::released).
    /// Optional.
    std::function<void(uint64_t id)> release;
    /// A connection the acceptor answered busy (503, kHostBusy) itself,
    /// past a connection limit or out of descriptors: for the counts.
    /// Optional.
    std::function<void()> turnedAway;
  };

  /// `listeners` and `table` outlive the acceptor. A handed-over connection
  /// has `headerTimeout` for its header block.
  Acceptor(const std::vector<Listener>& listeners, ConnectionTable& table, Clock::duration headerTimeout, Hooks hooks);
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;
  ~Acceptor();  ///< Stop()

  bool Start(std::string* error);
  /// Stops accepting, and returns once no more will be: from then on the
  /// listeners are not touched, and what they have not accepted waits in
  /// their queue. A pending connection whose first byte comes within
  /// `grace` is still handed over; the others are closed then. The timer
  /// goes on until Stop.
  void Drain(Clock::duration grace);
  /// Stops accepting and closes the connections still pending.
  void Stop();

  /// The 503 a connection gets when no place is free.
  static std::string BusyAnswer();
  /// The 403 a caller on a Unix socket gets who may not call.
  static std::string RefusedCallerAnswer();
  /// An answer the host writes itself to a connection it turns away, with
  /// `code`'s envelope; `extraHeaders` are whole lines.
  static std::string RawAnswer(HostCode code, const char* statusLine, const char* extraHeaders);

 private:
  void Run();
  void StopAccepting(Clock::time_point now);
  bool Draining();
  void Accept(size_t index, Clock::time_point now);
  bool AcceptSpare(int listenFd);  // out of descriptors: one refused through the reserve
  // The first byte of a connection to an HTTPS listener is no TLS: answered
  // in plain HTTP and closed. False when it is TLS, or not known.
  bool AnsweredPlain(Connection* conn, uint64_t id, Clock::time_point now);
  // The event data of a pending connection is this plus its id; fixed at
  // start, since the listeners go while a stop drains.
  uint64_t PendingTagBase() const { return facts_.size() + 1; }

  const std::vector<Listener>& listeners_;
  // Per listener, kept here: the listeners go while a stop drains.
  struct Facts {
    bool tls;
    std::string name;
  };
  std::vector<Facts> facts_;
  ConnectionTable& table_;
  const Clock::duration headerTimeout_;
  Hooks hooks_;
  const std::string busy_;
  UniqueFd epoll_, wakeRead_, wakeWrite_, reserve_;
  std::vector<Clock::time_point> resting_;  // per listener: not polled until then
  std::mutex drainMutex_;
  std::condition_variable drainBegun_;
  bool draining_ = false;          // under drainMutex_; set by the acceptor's thread
  Clock::duration grace_{};        // under drainMutex_, written before the wake-up
  Clock::time_point graceEnd_;     // the acceptor's thread's own
  LogThrottle perAddressLog_, perListenerLog_, displacedLog_, descriptorsLog_, plainLog_;
  std::thread thread_;
};

}  // namespace quor::host

#endif  // QUOR_HOST_ACCEPTOR_H
