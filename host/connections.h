// The host's table of open connections: who may have a place, who gives it
// up when places run out, and when a request that is late is cut.
#ifndef QUOR_HOST_CONNECTIONS_H
#define QUOR_HOST_CONNECTIONS_H

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace quor::host {

using Clock = std::chrono::steady_clock;

/// A TLS handshake this young is taken to be under way: of those, a full
/// budget takes the youngest's place, and only when nothing else can give
/// one, so that the handshakes under way complete however many more
/// connections come (on a slow device under load a handshake takes a
/// second or more).
inline constexpr std::chrono::seconds kHandshakeGrace{3};

/// Where a connection is in its life; one value, changed only under the
/// table's lock.
enum class ConnState {
  kPending,    ///< accepted, no byte yet; held by the acceptor
  kAwaiting,   ///< with the HTTP layer, its next request's headers not complete
  kReceiving,  ///< headers in, body arriving
  kQueued,     ///< the whole request in, waiting for a handler thread; may give its place
  kHandling,   ///< the whole request in and being handled
  kHeld,       ///< refused, the answer held back a while (held_answers.h); may give its place
  kAnswering,  ///< the answer queued and going out
  kCut,        ///< shut down by the host; no longer counted, gone at the closed notice
};

struct Connection;

/// What the connection table keeps of one client address: its own.
struct AddressEntry {
  size_t connections = 0;  ///< in the table, cut or not; the entry lives while there are any
  size_t counted = 0;      ///< taking a place of the address's budget
  // The scratch of the table's choice of who gives a place, valid in its
  // round alone, so that the choice hashes no address.
  uint64_t round = 0;
  size_t candidates = 0;
  Connection* oldest = nullptr;
  Connection* youngestHandshake = nullptr;
};

/// One accepted connection. Its socket stays open exactly as long as the
/// entry exists: the table closes a pending one and erases it at once,
/// and the HTTP layer closes a handed-over one only after its closed notice,
/// which erases the entry. So a shutdown() through `fd` under the table's
/// lock can never reach a later connection given the same number.
struct Connection {
  int fd = -1;
  uint64_t id = 0;  ///< never reused: what names it in the acceptor's poll
  std::string address;  ///< the client's; "unix" on a Unix socket
  AddressEntry* addressEntry = nullptr;  ///< the table's own
  size_t listener = 0;
  ConnState state = ConnState::kPending;
  bool attached = false;  ///< the HTTP layer's started notice has named it
  bool trusted = false;   ///< a request on it has shown the access token
  bool guessed = false;   ///< a request on it has sent a wrong token
  bool requested = false;  ///< a request line has come on it (over TLS: its handshake is done)
  bool idle = false;      ///< kept alive after an answer, no next request line seen
  bool idleAtStop = false;  ///< idle at the first look of CutIdleSettled
  Clock::time_point since;     ///< accepted, or the previous answer went out
  Clock::time_point deadline;  ///< for kAwaiting and kReceiving
  sockaddr_storage peer{};
  socklen_t peerLength = 0;
  sockaddr_storage local{};    ///< the address it arrived on, for the Host rule
  socklen_t localLength = 0;   ///< 0: unknown
};

/// What the acceptor does with a new connection.
struct Admission {
  Connection* admitted = nullptr;  ///< null: answer 503 and close
  std::string displaced;           ///< the address whose connection gave its place, or ""
  bool perAddress = false;         ///< the address's own budget was the one full
  /// Connections whose answer was held back (kHeld) or whose request was
  /// queued (kQueued) and that gave their place: to let go now, so that
  /// each closes at once instead of when its wait ends.
  std::vector<uint64_t> released;
};

/// Every connection from its accept to its closed notice, and the budgets
/// that share the places among client addresses. Thread-safe.
///
/// Rule for a full budget (a listener's `perListener`, or an address's
/// `perAddress`): a connection whose request is not being handled (one
/// queued for a thread may be) and that has not shown the token gives its
/// place to the new one; on a full listener one that sent a wrong token
/// before any other, of the address holding the most
/// such connections; on a full address one of that address's own. Of an
/// address's, the oldest, but for TLS handshakes under way (kHandshakeGrace),
/// which go last, the youngest first. Connections that have shown the token
/// or sent a wrong one take no place of their address's. The count, not the
/// age, decides the address, so reopening connections faster gains a flood
/// nothing: it can only ever displace its own.
class ConnectionTable {
 public:
  ConnectionTable(size_t listeners, unsigned perListener, unsigned perAddress);

  /// Connections of `listener` begin with a TLS handshake.
  void HandshakesOn(size_t listener);

  /// From now on every pending connection is watched for its first byte in
  /// the epoll set `epollFd`, its event's data `tagBase + id`. It leaves
  /// the set before its descriptor is closed or handed over: a copy of the
  /// descriptor held elsewhere (a process started at that moment) would
  /// otherwise keep it there, naming an entry that is gone.
  void WatchPending(int epollFd, uint64_t tagBase);

  /// Admits a connection accepted on `listener` from `address`, or not.
  /// A pending connection that gives its place is closed here; any other is
  /// shut down and left to its closed notice.
  Admission Admit(int fd, const std::string& address, size_t listener, const sockaddr_storage& peer,
                  socklen_t peerLength, Clock::time_point now);

  /// The first byte of the pending connection `id` came: from now on the
  /// HTTP layer reads it and its header block has `headerTimeout`. Null when
  /// no such connection is pending any more.
  Connection* HandOver(uint64_t id, Clock::time_point now, Clock::duration headerTimeout);

  /// The HTTP layer refused to take the handed-over connection `id` (and
  /// closed it).
  void DropUnattached(uint64_t id);

  /// The HTTP layer's started notice for `fd`; the entry, or null.
  Connection* Attach(int fd);

  /// The HTTP layer's closed notice: the entry is gone.
  void Closed(Connection* conn);

  /// Moves `conn` to `state`; a cut connection stays cut. `deadline` applies
  /// to kAwaiting and kReceiving.
  void Set(Connection* conn, ConnState state, Clock::time_point deadline = {});
  /// A handler thread takes the queued request of `conn`: it keeps its
  /// place from now on. False when it gave it meanwhile.
  bool StartHandling(Connection* conn);
  /// The header block is in: the body has `allowance` more past the
  /// header deadline.
  void Receiving(Connection* conn, Clock::duration allowance);
  void Trust(Connection* conn);
  /// A request on it sent a wrong token: of those that may give their place
  /// on a full listener it is the first to, and it takes no place of its
  /// address's, so that a token holder behind the same address keeps its
  /// own while it shows the token.
  void Guessed(Connection* conn);
  /// An answer went out and the connection is kept for the next request,
  /// whose header block is due by `deadline`.
  void KeptAlive(Connection* conn, Clock::time_point deadline);
  /// The next request's line is in.
  void RequestBegun(Connection* conn);

  /// Stopping: cuts the connections kept alive with no byte of a next
  /// request in (`conn` alone, when given); their clients open another.
  void CutIdle(const Connection* conn = nullptr);
  /// The same for every connection, cutting only those still idle `settle`
  /// after a first look: the bytes of a next request that the HTTP layer
  /// has read but not yet parsed (its event loop preempted in between) show
  /// by then.
  void CutIdleSettled(Clock::duration settle);
  /// Waits until every connection is gone; false at `until`.
  bool AwaitEmpty(Clock::time_point until);

  /// Cuts what is late: pending connections silent for `idle`, requests past
  /// their deadline. Returns the addresses cut for lateness (not silence),
  /// for the log.
  std::vector<std::string> Sweep(Clock::time_point now, Clock::duration idle);

  /// Closes every pending connection (stopping).
  void ClosePending();

  /// A copy of what a connection was accepted with; its fields never change,
  /// so this takes no lock.
  struct Facts {
    std::string address;
    sockaddr_storage local{};
    socklen_t localLength = 0;
  };
  Facts FactsOf(const Connection* conn);

  /// Connections open now, pending ones included, on every listener.
  size_t OpenCount();

  unsigned perListenerLimit() const { return perListener_; }
  unsigned perAddressLimit() const { return perAddress_; }

  /// Counted connections on a listener.
  size_t CountOnListener(size_t listener);

 private:
  bool Counted(const Connection& conn) const { return conn.state != ConnState::kCut; }
  bool Displaceable(const Connection& conn) const;
  void Uncount(Connection& conn);  // lock held
  void UncountAddress(const Connection& conn);  // lock held: it no longer takes a place of its address's
  void Cut(Connection& conn);      // lock held
  void CutIfIdle(Connection& conn);  // lock held
  void Erase(Connection* conn);    // lock held
  // The connection that gives its place among those `in` names (lock held),
  // by the rule above: with `byMost`, of the address holding the most.
  template <typename In>
  Connection* Victim(In in, bool byMost, Clock::time_point now);
  void Unwatch(Connection& conn);  // lock held; a pending one leaves the poll

  std::mutex mutex_;
  std::condition_variable emptied_;
  std::list<Connection> connections_;
  // Lookups that take no walk through every connection: by id, the pending
  // ones by id, those handed over and not yet named by the layer by fd.
  std::unordered_map<uint64_t, std::list<Connection>::iterator> byId_;
  std::unordered_map<uint64_t, Connection*> pending_;
  std::unordered_map<int, Connection*> unattached_;
  std::unordered_map<std::string, AddressEntry> addresses_;  // TCP clients' and "unix"
  uint64_t round_ = 0;  // of Victim
  size_t guessed_ = 0;  // connections that sent a wrong token
  uint64_t nextId_ = 1;
  int pollFd_ = -1;
  uint64_t tagBase_ = 0;
  std::vector<size_t> perListenerCount_;
  std::vector<bool> tls_;  // per listener
  const unsigned perListener_, perAddress_;
};

}  // namespace quor::host

#endif  // QUOR_HOST_CONNECTIONS_H
