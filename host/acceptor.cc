#include "acceptor.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "dispatch.h"
#include "ignore_result.h"
#include "net_text.h"
#include "journal.h"
#include "plain_on_tls.h"

namespace quor::host {

namespace {

constexpr uint64_t kWake = 0;  // then 1 + a listener's index; above those, a pending connection's id
constexpr auto kTick = std::chrono::milliseconds(100);
constexpr char kDrainByte = 'd', kStopByte = 's';

void AnswerAndClose(int fd, const std::string& answer) {
  // A client gone or not reading is owed nothing more.
  IgnoreResult(send(fd, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL));
  shutdown(fd, SHUT_WR);
  // What the client sent already is read away, so that closing sends no
  // reset that could destroy the answer before the client reads it.
  char sink[4096];
  for (int i = 0; i < 16 && recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
  }
  close(fd);
}

}  // namespace

std::string Acceptor::RawAnswer(HostCode code, const char* statusLine, const char* extraHeaders) {
  const std::string body = WriteJson(HostFailure(code).envelope) + "\n";
  return std::string("HTTP/1.1 ") + statusLine + "\r\nContent-Type: application/json; charset=utf-8\r\n" +
         "Cache-Control: no-store\r\n" + extraHeaders + "Connection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string Acceptor::BusyAnswer() { return RawAnswer(kHostBusy, "503 Service Unavailable", "Retry-After: 1\r\n"); }

std::string Acceptor::RefusedCallerAnswer() { return RawAnswer(kHostCallerRefused, "403 Forbidden", ""); }

Acceptor::Acceptor(const std::vector<Listener>& listeners, ConnectionTable& table, Clock::duration headerTimeout,
                   Hooks hooks)
    : listeners_(listeners), table_(table), headerTimeout_(headerTimeout), hooks_(std::move(hooks)),
      busy_(BusyAnswer()), resting_(listeners.size()) {
  for (const Listener& listener : listeners) facts_.push_back({listener.tls, listener.name});
}

Acceptor::~Acceptor() { Stop(); }

bool Acceptor::Start(std::string* error) {
  epoll_.Reset(epoll_create1(EPOLL_CLOEXEC));
  int wake[2];
  if (!epoll_.Valid() || pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    *error = std::string("cannot poll: ") + std::strerror(errno);
    return false;
  }
  wakeRead_.Reset(wake[0]);
  wakeWrite_.Reset(wake[1]);
  reserve_.Reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kWake;
  epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, wakeRead_.Get(), &event);
  for (size_t i = 0; i < listeners_.size(); ++i) {
    const int fd = listeners_[i].fd.Get();
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    event.data.u64 = 1 + i;
    if (epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, fd, &event) != 0) {
      *error = "cannot poll " + listeners_[i].name + ": " + std::strerror(errno);
      return false;
    }
  }
  table_.WatchPending(epoll_.Get(), PendingTagBase());
  thread_ = std::thread([this] { Run(); });
  return true;
}

void Acceptor::Drain(Clock::duration grace) {
  if (!thread_.joinable()) return;
  std::unique_lock<std::mutex> lock(drainMutex_);
  grace_ = grace;
  // A full pipe already holds a wake-up, which the thread reads through.
  IgnoreResult(write(wakeWrite_.Get(), &kDrainByte, 1));
  drainBegun_.wait(lock, [this] { return draining_; });
}

void Acceptor::Stop() {
  if (thread_.joinable()) {
    // A full pipe already holds a wake-up, which the thread reads through.
    IgnoreResult(write(wakeWrite_.Get(), &kStopByte, 1));
    thread_.join();
  }
}

void Acceptor::StopAccepting(Clock::time_point now) {
  std::lock_guard<std::mutex> lock(drainMutex_);
  if (draining_) return;
  for (const Listener& listener : listeners_) epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, listener.fd.Get(), nullptr);
  graceEnd_ = now + grace_;
  draining_ = true;
  drainBegun_.notify_all();
}

bool Acceptor::AcceptSpare(int listenFd) {
  if (!reserve_.Valid()) return false;
  reserve_.Reset();
  const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd >= 0) AnswerAndClose(fd, busy_);
  reserve_.Reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
  return fd >= 0;
}

bool Acceptor::AnsweredPlain(Connection* conn, uint64_t id, Clock::time_point now) {
  unsigned char first = 0;
  if (!facts_[conn->listener].tls || !hooks_.plainOnTls || recv(conn->fd, &first, 1, MSG_PEEK | MSG_DONTWAIT) != 1 ||
      BeginsTls(first))
    return false;
  // What has come of the request: a browser sends it whole at once.
  char sent[4096];
  const ssize_t got = recv(conn->fd, sent, sizeof sent, MSG_DONTWAIT);
  const std::string answer = hooks_.plainOnTls(*conn, std::string_view(sent, got > 0 ? size_t(got) : 0));
  const int fd = conn->fd;
  const size_t listener = conn->listener;
  const std::string address = conn->address;
  table_.DropUnattached(id);
  AnswerAndClose(fd, answer);
  if (unsigned long more; plainLog_.Allow(now, &more))
    LogEvent(kMessageRefused, LOG_NOTICE, "plain HTTP from %s to the HTTPS listener %s: told to use https://%s", address.c_str(),
            facts_[listener].name.c_str(), LogThrottle::Since(more).c_str());
  return true;
}

void Acceptor::Accept(size_t index, Clock::time_point now) {
  const Listener& listener = listeners_[index];
  for (int accepted = 0; accepted < 64; ++accepted) {
    sockaddr_storage addr{};
    socklen_t length = sizeof addr;
    const int fd = accept4(listener.fd.Get(), reinterpret_cast<sockaddr*>(&addr), &length,
                           SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        const bool refused = AcceptSpare(listener.fd.Get());
        if (refused && hooks_.turnedAway) hooks_.turnedAway();
        // The backlog waits a tick rather than keep this thread spinning
        // on a listener it cannot empty.
        resting_[index] = now + kTick;
        epoll_event event{};
        event.data.u64 = 1 + index;
        epoll_ctl(epoll_.Get(), EPOLL_CTL_MOD, listener.fd.Get(), &event);
        if (unsigned long more; descriptorsLog_.Allow(now, &more))
          LogHost(LOG_WARNING, "out of file descriptors on %s: %s%s", listener.name.c_str(),
                  refused ? "answered 503 to a connection" : "connections wait in the backlog",
                  LogThrottle::Since(more).c_str());
      }
      return;
    }
    if (const std::string* answer = hooks_.refusal ? hooks_.refusal(fd, index) : nullptr) {
      AnswerAndClose(fd, *answer);
      continue;
    }
    const std::string address = listener.unixSocket ? "unix" : AddressText(reinterpret_cast<const sockaddr*>(&addr), length);
    const Admission admission = table_.Admit(fd, address, index, addr, length, now);
    if (hooks_.release)
      for (uint64_t id : admission.released) hooks_.release(id);
    if (!admission.admitted) {
      LogThrottle& log = admission.perAddress ? perAddressLog_ : perListenerLog_;
      if (unsigned long more; log.Allow(now, &more)) {
        if (admission.perAddress)
          LogEvent(kMessageRefused, LOG_WARNING, "connection limit of %u per address reached for %s; answered 503%s",
                  table_.perAddressLimit(), address.c_str(), LogThrottle::Since(more).c_str());
        else
          LogEvent(kMessageRefused, LOG_WARNING, "connection limit of %u on %s reached; answered 503 to %s%s",
                  table_.perListenerLimit(), listener.name.c_str(), address.c_str(), LogThrottle::Since(more).c_str());
      }
      AnswerAndClose(fd, busy_);
      if (hooks_.turnedAway) hooks_.turnedAway();
      continue;
    }
    if (!admission.displaced.empty()) {
      if (unsigned long more; displacedLog_.Allow(now, &more)) {
        if (admission.perAddress)
          LogEvent(kMessageRefused, LOG_NOTICE, "connection limit of %u per address reached for %s; closed one of its connections "
                  "whose request was not being handled%s", table_.perAddressLimit(), address.c_str(),
                  LogThrottle::Since(more).c_str());
        else
          LogEvent(kMessageRefused, LOG_NOTICE, "connection limit of %u on %s reached; closed a connection from %s whose request "
                  "was not being handled, for one from %s%s", table_.perListenerLimit(), listener.name.c_str(),
                  admission.displaced.c_str(), address.c_str(), LogThrottle::Since(more).c_str());
      }
    }
  }
}

void Acceptor::Run() {
  epoll_event events[64];
  auto lastTick = Clock::now();
  for (;;) {
    const int ready = epoll_wait(epoll_.Get(), events, 64, static_cast<int>(kTick.count()));
    if (ready < 0 && errno != EINTR) break;
    const auto now = Clock::now();
    bool stop = false, drain = false;
    // Hand-overs first, so that a connection whose first byte is in this
    // round does not give its place to an accept below.
    for (int i = 0; i < ready; ++i) {
      const uint64_t tag = events[i].data.u64;
      if (tag == kWake) {
        char bytes[16];
        for (ssize_t n; (n = read(wakeRead_.Get(), bytes, sizeof bytes)) > 0;)
          for (ssize_t j = 0; j < n; ++j) (bytes[j] == kStopByte ? stop : drain) = true;
      }
      if (tag < PendingTagBase()) continue;
      // By id, not by address: an event may come for an entry the table
      // has dropped meanwhile (one gave its place), and then names nothing.
      const uint64_t id = tag - PendingTagBase();
      Connection* conn = table_.HandOver(id, now, headerTimeout_);
      if (!conn || AnsweredPlain(conn, id, now)) continue;
      if (!hooks_.handOver(conn)) table_.DropUnattached(id);
    }
    if (stop) break;
    if (drain) StopAccepting(now);
    const bool accepting = !Draining();
    for (int i = 0; i < ready && accepting; ++i) {
      const uint64_t tag = events[i].data.u64;
      if (tag != kWake && tag < PendingTagBase()) Accept(static_cast<size_t>(tag - 1), now);
    }
    if (now - lastTick >= kTick) {
      lastTick = now;
      // Past the grace, what has sent nothing is no request of this host's.
      if (!accepting && now >= graceEnd_) table_.ClosePending();
      for (size_t i = 0; i < listeners_.size() && accepting; ++i) {
        if (resting_[i] == Clock::time_point() || now < resting_[i]) continue;
        resting_[i] = Clock::time_point();
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = 1 + i;
        epoll_ctl(epoll_.Get(), EPOLL_CTL_MOD, listeners_[i].fd.Get(), &event);
      }
      hooks_.tick(now);
    }
  }
  table_.ClosePending();
  // A drain waiting on a thread that ended for an error is not left waiting.
  StopAccepting(Clock::now());
}

bool Acceptor::Draining() {
  std::lock_guard<std::mutex> lock(drainMutex_);
  return draining_;
}

}  // namespace quor::host
