#include "server.h"

#include <microhttpd.h>
#include <syslog.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "access_log.h"
#include "acceptor.h"
#include "descriptors.h"
#include "exchange.h"
#include "journal.h"
#include "peer_cred.h"
#include "plain_on_tls.h"
#include "watchdog.h"

namespace quor::host {

bool HttpLayerHasTls() { return MHD_is_feature_supported(MHD_FEATURE_TLS) == MHD_YES; }

Server::Server(const Dispatcher& dispatcher, ServerOptions options)
    : dispatcher_(dispatcher), options_(std::move(options)) {}

Server::~Server() { Stop(); }

namespace {

// How long a connection accepted before a stop has for its first byte.
constexpr auto kStopGrace = std::chrono::seconds(1);

// How long a stop looks at an idle kept-alive connection before closing it:
// long enough for a busy event loop to parse what it has read of a next
// request, short beside the stop.
constexpr auto kIdleSettle = std::chrono::milliseconds(50);

// The answer to a caller on a Unix socket who may not call, logged; null
// for one who may.
const std::string* RefusedUnixCaller(ServerState& state, const UnixCallerPolicy& callers, const Listener& listener,
                                     int fd) {
  static const std::string refused = Acceptor::RefusedCallerAnswer();
  PeerCredentials peer;
  if (callers.Admits(fd, &peer)) return nullptr;
  if (unsigned long more; state.callerLog.Allow(Clock::now(), &more))
    LogEvent(kMessageRefused, LOG_WARNING, "refused a caller on %s: uid %d (pid %d) is neither root nor in group %u%s",
            listener.name.c_str(), static_cast<int>(peer.uid), static_cast<int>(peer.pid),
            static_cast<unsigned>(callers.group()), LogThrottle::Since(more).c_str());
  return &refused;
}

// Starts the daemon of one listener: its event loops hold every connection
// of the listener while it waits for bytes or sends its answer; only a whole
// request of a kind that is not quick takes a thread, one of the handler
// pool's. Null, `*error` set, when it cannot serve.
MHD_Daemon* StartDaemon(const Listener& listener, const ServerOptions& options, ServerState* state,
                        std::string* error) {
  if (listener.tls && (!HttpLayerHasTls() || options.tlsCertPem.empty())) {
    *error = "cannot serve " + listener.name + " over HTTPS: " +
             (options.tlsCertPem.empty() ? "no certificate" : "the HTTP library was built without TLS");
    return nullptr;
  }
  // The host accepts connections itself and hands them over; the layer's
  // own limit only backs its counting up, loosely, since a connection the
  // host cut is counted there until it is gone. intptr_t is 32 bits wide
  // on a 32-bit target; the counts are bounded far below that by the
  // command line.
  std::vector<MHD_OptionItem> items = {
      {MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(&LogMhd), nullptr},
      {MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(2 * options.maxConnections + 16), nullptr},
      {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(options.timeoutSeconds), nullptr},
      {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(options.memoryLimit), nullptr},
      {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&RequestCompleted), state},
      {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&ConnectionNotice), state},
      {MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(&OnUri), state},
  };
  // One loop is the daemon's own thread; the layer warns of a pool of one.
  if (options.eventLoops > 1)
    items.push_back({MHD_OPTION_THREAD_POOL_SIZE, static_cast<intptr_t>(options.eventLoops), nullptr});
  if (listener.tls) {
    // The layer copies both into its TLS credentials at start.
    items.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(options.tlsKeyPem.c_str())});
    items.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(options.tlsCertPem.c_str())});
    items.push_back({MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char*>(kTlsPriorities)});
  }
  items.push_back({MHD_OPTION_END, 0, nullptr});
  MHD_Daemon* daemon = MHD_start_daemon(
      MHD_USE_EPOLL | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_NO_LISTEN_SOCKET | MHD_ALLOW_SUSPEND_RESUME |
          MHD_USE_ITC | MHD_USE_ERROR_LOG | (listener.tls ? MHD_USE_TLS : 0),
      0, nullptr, nullptr, &OnRequest, state, MHD_OPTION_ARRAY, items.data(), MHD_OPTION_END);
  if (!daemon) *error = "cannot serve " + listener.name;
  return daemon;
}

// The acceptor's tick: what is late is cut, what is due is released.
void Tick(ServerState& state, Clock::time_point now) {
  ThreadProgress::Of("the acceptor").Owe(now);  // its next tick is due
  StallWhileAsked();
  const std::vector<std::string> late = state.table.Sweep(now, std::chrono::seconds(state.options.timeoutSeconds));
  if (!late.empty()) {
    if (unsigned long more; state.lateLog.Allow(now, &more))
      LogEvent(kMessageRefused, LOG_NOTICE, "closed the connection from %s: no whole request within its deadline (%u s for "
              "the headers, a body at %u bytes a second)%s", late.front().c_str(),
              state.options.headerTimeoutSeconds, state.options.bodyRate,
              LogThrottle::Since(more + late.size() - 1).c_str());
  }
  state.pool.Expire(now);
  state.held.Release(now);
  if (state.throttle) state.throttle->Flush(now);
  state.access.Sweep(now);
  if (state.signIns) state.signIns->Expire(now);
}

}  // namespace

bool Server::Start(std::vector<Listener> listeners, std::string* error) {
  Stop();
  listeners_ = std::move(listeners);
  FitServingToDescriptors(listeners_.size(), options_.threads, &options_.maxConnections, &options_.eventLoops);
  state_ = std::make_unique<ServerState>(dispatcher_, options_, listeners_.size());
  if (StartServing(error)) return true;
  Stop();
  return false;
}

bool Server::StartServing(std::string* error) {
  if (state_->access.Required()) state_->throttle.emplace(options_.throttle);
  if (!state_->access.Start(error)) return false;
  if (!options_.webRoot.empty() && !state_->webRoot.emplace().Open(options_.webRoot, error)) return false;
  for (const Listener& listener : listeners_) {
    state_->https.push_back(listener.tls);
    if (listener.tls) state_->table.HandshakesOn(state_->https.size() - 1);
    MHD_Daemon* daemon = StartDaemon(listener, options_, state_.get(), error);
    if (!daemon) return false;
    daemons_.push_back(daemon);
    LogEvent(kMessageStarted, LOG_INFO, "listening on %s%s%s", listener.name.c_str(), listener.tls ? " (HTTPS)" : "",
           !state_->access.Required() ? "" : options_.access.passwords ? " (sign-in or token required)"
                                                                       : " (token required)");
  }
  acceptor_ = std::make_unique<Acceptor>(listeners_, state_->table,
                                         std::chrono::seconds(options_.headerTimeoutSeconds), AcceptorHooks());
  return acceptor_->Start(error);
}

Acceptor::Hooks Server::AcceptorHooks() {
  ServerState* state = state_.get();
  Acceptor::Hooks hooks;
  hooks.handOver = [this](Connection* conn) {
    sockaddr_storage peer = conn->peer;
    return MHD_add_connection(daemons_[conn->listener], conn->fd, reinterpret_cast<sockaddr*>(&peer),
                              conn->peerLength) == MHD_YES;
  };
  hooks.tick = [state](Clock::time_point now) { Tick(*state, now); };
  hooks.release = [state](uint64_t id) {
    state->held.ReleaseNow(id);
    state->pool.Cancel(id);
  };
  hooks.plainOnTls = [state](const Connection& conn, std::string_view sent) {
    return PlainHttpOnTlsAnswer(sent, reinterpret_cast<const sockaddr*>(&conn.local), conn.localLength,
                                state->options.serverNames);
  };
  hooks.refusal = [this, state, callers = UnixCallerPolicy(options_.unixGroup)](int fd, size_t listener) {
    const std::string* refused =
        listeners_[listener].unixSocket ? RefusedUnixCaller(*state, callers, listeners_[listener], fd) : nullptr;
    if (refused) state->counts.Count(403, kHostCallerRefused);
    return refused;
  };
  hooks.turnedAway = [state] { state->counts.Count(503, kHostBusy); };
  return hooks;
}

void Server::Stop() {
  if (state_) {
    state_->stopping = true;
    // What the listeners have not accepted waits in their queue, for the
    // next host where the socket outlives this one (socket activation). What
    // this host accepted is its own to answer: a connection's request has
    // until the grace's end to begin, about a round trip's worth of a slow
    // link, and never longer than a header block would have.
    if (acceptor_)
      acceptor_->Drain(std::min<Clock::duration>(kStopGrace, std::chrono::seconds(options_.headerTimeoutSeconds)));
  }
  CloseListeners(&listeners_);
  // Held answers go out now; the daemons must not stop with a connection
  // suspended.
  if (state_) state_->held.ReleaseAll();
  if (state_) {
    // A client kept alive opens a new connection for its next request.
    state_->table.CutIdleSettled(kIdleSettle);
    // Every other connection ends by its answer or by its deadlines, and a
    // client that does not read by the connection timeout, which bounds this.
    const std::chrono::seconds bound(options_.timeoutSeconds ? options_.timeoutSeconds + 1 : 30);
    state_->table.AwaitEmpty(Clock::now() + bound);
  }
  acceptor_.reset();
  // Every handler has resumed its connection before the daemons go.
  if (state_) state_->pool.Stop();
  if (state_ && state_->signIns) state_->signIns->Stop();
  if (state_) state_->access.Stop();
  for (MHD_Daemon* daemon : daemons_) MHD_stop_daemon(daemon);
  daemons_.clear();
  state_.reset();
}

}  // namespace quor::host
