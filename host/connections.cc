#include "connections.h"

#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <thread>
#include <unordered_map>

namespace quor::host {

namespace {

// A connection waiting suspended, which the HTTP layer would close only
// when its wait ends.
bool LetGo(const Connection& conn) { return conn.state == ConnState::kHeld || conn.state == ConnState::kQueued; }

// Neither a connection that showed the token nor one that sent a wrong one
// takes a place of its address's: the first is known, and the second is the
// first to go on a full listener, while a token holder behind the same
// address (a NAT) may still be on its way to showing its token.
bool PerAddressCounted(const Connection& conn) {
  return conn.state != ConnState::kCut && !conn.trusted && !conn.guessed && conn.address != "unix";
}

}  // namespace

ConnectionTable::ConnectionTable(size_t listeners, unsigned perListener, unsigned perAddress)
    : perListenerCount_(listeners, 0), tls_(listeners, false), perListener_(perListener), perAddress_(perAddress) {}

void ConnectionTable::HandshakesOn(size_t listener) {
  std::lock_guard<std::mutex> lock(mutex_);
  tls_[listener] = true;
}

// An entry whose answer is still going out can be displaced; only one in a handler, trusted or
// already cut is spared.
bool ConnectionTable::Displaceable(const Connection& conn) const {
  return conn.state != ConnState::kCut && conn.state != ConnState::kHandling && !conn.trusted;
}

void ConnectionTable::UncountAddress(const Connection& conn) {
  if (PerAddressCounted(conn)) --conn.addressEntry->counted;
}

void ConnectionTable::Uncount(Connection& conn) {
  if (conn.state == ConnState::kCut) return;
  --perListenerCount_[conn.listener];
  UncountAddress(conn);
}

void ConnectionTable::WatchPending(int epollFd, uint64_t tagBase) {
  std::lock_guard<std::mutex> lock(mutex_);
  pollFd_ = epollFd;
  tagBase_ = tagBase;
}

void ConnectionTable::Unwatch(Connection& conn) {
  if (pending_.erase(conn.id) && pollFd_ >= 0) epoll_ctl(pollFd_, EPOLL_CTL_DEL, conn.fd, nullptr);
}

void ConnectionTable::Erase(Connection* conn) {
  const auto found = byId_.find(conn->id);
  if (found == byId_.end()) return;
  pending_.erase(conn->id);
  if (!conn->attached) unattached_.erase(conn->fd);
  if (--conn->addressEntry->connections == 0) addresses_.erase(conn->address);
  if (conn->guessed) --guessed_;
  connections_.erase(found->second);
  byId_.erase(found);
  if (connections_.empty()) emptied_.notify_all();
}

void ConnectionTable::Cut(Connection& conn) {
  if (conn.state == ConnState::kCut) return;
  Uncount(conn);
  if (conn.state == ConnState::kPending) {
    Unwatch(conn);
    // Its client learns of the end now, even while a copy of the
    // descriptor lives on elsewhere for a moment.
    shutdown(conn.fd, SHUT_RDWR);
    close(conn.fd);
    Erase(&conn);
    return;
  }
  conn.state = ConnState::kCut;
  // The HTTP layer sees the client's end and closes it.
  shutdown(conn.fd, SHUT_RDWR);
}

template <typename In>
Connection* ConnectionTable::Victim(In in, bool byMost, Clock::time_point now) {
  // A connection that sent a wrong token goes first, before one that may
  // yet show the right one: a token holder behind the guesser's address (a
  // NAT) keeps its place while its handshake and headers are on their way.
  AddressEntry all;  // without byMost, every connection is of one "address"
  std::vector<AddressEntry*> seen;
  for (const bool guessers : {true, false}) {
    if (guessers && guessed_ == 0) continue;
    // Of those that may go, per address: how many, the oldest of those not
    // in a TLS handshake under way, the youngest of those that are.
    ++round_;
    seen.clear();
    for (Connection& conn : connections_) {
      if (!in(conn) || !Displaceable(conn) || (guessers && !conn.guessed)) continue;
      AddressEntry& entry = byMost ? *conn.addressEntry : all;
      if (entry.round != round_) {
        entry.round = round_;
        entry.candidates = 0;
        entry.oldest = entry.youngestHandshake = nullptr;
        seen.push_back(&entry);
      }
      ++entry.candidates;
      const bool handshake = tls_[conn.listener] && conn.state == ConnState::kAwaiting && !conn.requested &&
                             now - conn.since <= kHandshakeGrace;
      if (!handshake && (!entry.oldest || conn.since < entry.oldest->since)) entry.oldest = &conn;
      if (handshake && (!entry.youngestHandshake || conn.since > entry.youngestHandshake->since))
        entry.youngestHandshake = &conn;
    }
    // The address with the most gives one; age breaks ties.
    Connection* victim = nullptr;
    size_t most = 0;
    for (const AddressEntry* entry : seen) {
      Connection* pick = entry->oldest ? entry->oldest : entry->youngestHandshake;
      if (entry->candidates > most || (entry->candidates == most && pick->since < victim->since)) {
        most = entry->candidates;
        victim = pick;
      }
    }
    if (victim) return victim;
  }
  return nullptr;
}

Admission ConnectionTable::Admit(int fd, const std::string& address, size_t listener, const sockaddr_storage& peer,
                                 socklen_t peerLength, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  Admission result;
  const bool tcp = address != "unix";
  AddressEntry& entry = addresses_[address];
  ++entry.connections;  // at once, so that a cut below cannot drop the entry
  // Refused below, it leaves the table's books as they were.
  struct Unbooked {
    ConnectionTable& table;
    const std::string& address;
    bool admitted = false;
    ~Unbooked() {
      if (!admitted && --table.addresses_[address].connections == 0) table.addresses_.erase(address);
    }
  } unbooked{*this, address};
  if (tcp && entry.counted >= perAddress_) {
    result.perAddress = true;
    Connection* oldest =
        Victim([&](Connection& conn) { return conn.addressEntry == &entry && PerAddressCounted(conn); }, false, now);
    if (!oldest) return result;
    result.displaced = address;
    if (LetGo(*oldest)) result.released.push_back(oldest->id);
    Cut(*oldest);
  }
  if (perListenerCount_[listener] >= perListener_) {
    Connection* victim = Victim([&](Connection& conn) { return conn.listener == listener; }, true, now);
    if (!victim) {
      result.perAddress = false;
      return result;
    }
    result.displaced = victim->address;
    if (LetGo(*victim)) result.released.push_back(victim->id);
    Cut(*victim);
  }
  Connection conn;
  conn.fd = fd;
  conn.id = nextId_++;
  conn.address = address;
  conn.listener = listener;
  conn.since = now;
  conn.peer = peer;
  conn.peerLength = peerLength;
  conn.localLength = sizeof conn.local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&conn.local), &conn.localLength) != 0) conn.localLength = 0;
  if (pollFd_ >= 0) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.u64 = tagBase_ + conn.id;
    // Unwatched, it would wait for ever: refused instead.
    if (epoll_ctl(pollFd_, EPOLL_CTL_ADD, fd, &event) != 0) return result;
  }
  conn.addressEntry = &entry;
  connections_.push_back(conn);
  ++perListenerCount_[listener];
  if (tcp) ++entry.counted;
  result.admitted = &connections_.back();
  byId_[conn.id] = std::prev(connections_.end());
  pending_[conn.id] = result.admitted;
  unbooked.admitted = true;
  return result;
}

Connection* ConnectionTable::HandOver(uint64_t id, Clock::time_point now, Clock::duration headerTimeout) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = pending_.find(id);
  if (found == pending_.end()) return nullptr;
  Connection* conn = found->second;
  Unwatch(*conn);
  conn->state = ConnState::kAwaiting;
  conn->since = now;
  conn->deadline = now + headerTimeout;
  unattached_[conn->fd] = conn;
  return conn;
}

void ConnectionTable::DropUnattached(uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = byId_.find(id);
  if (found == byId_.end()) return;
  Connection& conn = *found->second;
  if (conn.attached || conn.state == ConnState::kPending) return;
  Uncount(conn);
  Erase(&conn);
}

size_t ConnectionTable::OpenCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_.size();
}

Connection* ConnectionTable::Attach(int fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = unattached_.find(fd);
  if (found == unattached_.end()) return nullptr;
  Connection* conn = found->second;
  unattached_.erase(found);
  conn->attached = true;
  return conn;
}

void ConnectionTable::Closed(Connection* conn) {
  std::lock_guard<std::mutex> lock(mutex_);
  Uncount(*conn);
  Erase(conn);
}

// The default deadline does no harm in other states, as Sweep reads it only for kAwaiting and
// kReceiving.
void ConnectionTable::Set(Connection* conn, ConnState state, Clock::time_point deadline) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (conn->state == ConnState::kCut) return;
  conn->state = state;
  conn->deadline = deadline;
  conn->idle = false;
  if (state == ConnState::kAwaiting) conn->since = Clock::now();
}

bool ConnectionTable::StartHandling(Connection* conn) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (conn->state == ConnState::kCut) return false;
  conn->state = ConnState::kHandling;
  return true;
}

void ConnectionTable::KeptAlive(Connection* conn, Clock::time_point deadline) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (conn->state == ConnState::kCut) return;
  conn->state = ConnState::kAwaiting;
  conn->deadline = deadline;
  conn->since = Clock::now();
  conn->idle = true;
}

void ConnectionTable::RequestBegun(Connection* conn) {
  std::lock_guard<std::mutex> lock(mutex_);
  conn->idle = false;
  conn->requested = true;
}

// Only kAwaiting entries get as far as Cut, which leaves them in the list, so callers may loop
// over the list directly.
void ConnectionTable::CutIfIdle(Connection& conn) {
  if (conn.state != ConnState::kAwaiting || !conn.idle) return;
  // Bytes still in the socket are a next request the layer has not read.
  int unread = 0;
  if (ioctl(conn.fd, FIONREAD, &unread) == 0 && unread > 0) return;
  Cut(conn);
}

void ConnectionTable::CutIdle(const Connection* only) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Connection& conn : connections_)
    if (!only || &conn == only) CutIfIdle(conn);
}

void ConnectionTable::CutIdleSettled(Clock::duration settle) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Assigned for every entry, so marks from an earlier call are cleared. Connections admitted
    // during the sleep start unmarked and are passed over.
    for (Connection& conn : connections_) conn.idleAtStop = conn.state == ConnState::kAwaiting && conn.idle;
  }
  // The lock is free during the wait so that other threads can record new requests; CutIfIdle then
  // checks the state again.
  std::this_thread::sleep_for(settle);
  std::lock_guard<std::mutex> lock(mutex_);
  for (Connection& conn : connections_)
    if (conn.idleAtStop) CutIfIdle(conn);
}

bool ConnectionTable::AwaitEmpty(Clock::time_point until) {
  std::unique_lock<std::mutex> lock(mutex_);
  return emptied_.wait_until(lock, until, [this] { return connections_.empty(); });
}

void ConnectionTable::Receiving(Connection* conn, Clock::duration allowance) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (conn->state == ConnState::kCut) return;
  conn->state = ConnState::kReceiving;
  // Added to the header deadline, not to the present time: headers due at 10 s with an allowance
  // of 30 s put the body's end at 40 s, however early the headers came.
  conn->deadline += allowance;
}

void ConnectionTable::Guessed(Connection* conn) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (conn->guessed) return;
  UncountAddress(*conn);
  conn->guessed = true;
  ++guessed_;
}

void ConnectionTable::Trust(Connection* conn) {
  std::lock_guard<std::mutex> lock(mutex_);
  UncountAddress(*conn);
  conn->trusted = true;
}

std::vector<std::string> ConnectionTable::Sweep(Clock::time_point now, Clock::duration idle) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> late;
  for (auto it = connections_.begin(); it != connections_.end();) {
    Connection& conn = *it++;  // Cut may erase it
    if (conn.state == ConnState::kPending) {
      if (now - conn.since > idle) Cut(conn);
    } else if ((conn.state == ConnState::kAwaiting || conn.state == ConnState::kReceiving) && now > conn.deadline) {
      // An address with two late connections is listed twice.
      late.push_back(conn.address);
      Cut(conn);
    }
  }
  return late;
}

void ConnectionTable::ClosePending() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = connections_.begin(); it != connections_.end();) {
    Connection& conn = *it++;
    if (conn.state == ConnState::kPending) Cut(conn);
  }
}

ConnectionTable::Facts ConnectionTable::FactsOf(const Connection* conn) {
  // Written before the entry was published under the lock, and never again.
  return {conn->address, conn->local, conn->localLength};
}

size_t ConnectionTable::CountOnListener(size_t listener) {
  std::lock_guard<std::mutex> lock(mutex_);
  return perListenerCount_[listener];
}

}  // namespace quor::host
