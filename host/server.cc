#include "server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <list>
#include <map>
#include <mutex>
#include <new>
#include <thread>

#include "access_log.h"
#include "browser_guard.h"
#include "net_text.h"
#include "static_files.h"
#include "token.h"

namespace quor::host {

struct ServerState {
  ServerState(const Dispatcher& dispatcher, const ServerOptions& options)
      : dispatcher(dispatcher), options(options) {}

  const Dispatcher& dispatcher;
  const ServerOptions& options;
  std::optional<WebRoot> webRoot;

  std::mutex mutex;
  std::condition_variable settled;  // underWay dropped
  bool stopping = false;            // Stop has begun
  size_t underWay = 0;              // handlers begun before that, their answers not yet sent

  // Every connection the host accepted, from its accept to the HTTP layer's
  // "closed" notice; guarded by connMutex. The HTTP layer closes a socket
  // only after that notice, so a connection listed here still owns its fd.
  struct Connection {
    int fd;
    std::string address;  // the client's, "unix" on a Unix socket
    size_t listener;
    // Accepted at, while pending; then the first byte of the request under
    // way, or the previous answer, came at.
    std::chrono::steady_clock::time_point since;
    bool started = false;   // the HTTP layer has taken it
    bool inHeaders = true;  // no complete header block yet for the request under way
    bool cut = false;       // closed by the host; no longer counted
    bool pending = false;   // held by the host until its first byte
    sockaddr_storage peer{};
    socklen_t peerLength = 0;
    sockaddr_storage local{};  // the address it arrived on, for the Host rule
    socklen_t localLength = 0;  // 0: unknown
  };
  std::mutex connMutex;
  std::list<Connection> connections;
  std::vector<size_t> perListener;              // counted connections of each listener
  std::map<std::string, size_t> perAddress;     // counted TCP connections of each client address
};

namespace {

using Clock = std::chrono::steady_clock;

// One HTTP request, from its first callback to its completion, on its
// connection's thread.
struct Exchange {
  Clock::time_point start = Clock::now();
  std::string query;  // as sent: the host decodes it, by the form body's rule
  std::string body;
  bool admitted = false;  // the first callback, with the headers, is past
  bool tooLarge = false;
  bool answered = false;
  bool counted = false;  // in underWay until completed
  std::string api, method;  // as logged
  int32_t version = 0;
  const char* allow = "GET, POST";  // for a 405
};

// An access line's field is never empty, so that the fields stay apart.
std::string LogField(const std::string& text) {
  const std::string safe = LogSafe(text);
  return safe.empty() ? "-" : safe;
}

// The client's address for the log.
std::string ClientAddress(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  return AddressText(info ? info->client_addr : nullptr, sizeof(sockaddr_storage));
}

// The value of the first field `name` of a query, "" when absent or
// undecodable; for log lines only.
std::string QueryField(const std::string& query, const char* name) {
  std::vector<Field> fields;
  if (!DecodeForm(query, &fields)) return "";
  for (const Field& field : fields)
    if (field.first == name) return field.second;
  return "";
}

// Called with the request target as sent, before the HTTP layer splits and
// decodes it; what it returns is the request's context.
void* OnUri(void*, const char* uri, MHD_Connection*) {
  auto* exchange = new (std::nothrow) Exchange;
  if (const char* query = std::strchr(uri, '?')) {
    if (exchange) exchange->query = query + 1;
    // The HTTP layer would next split the query into a record per field in
    // the connection's memory, which a few hundred fields exhaust, leaving
    // the request without any answer. The host decodes its own copy, so the
    // layer's is ended here: it is the layer's writable request buffer,
    // handed over as const, and this callback runs before it is parsed.
    if (query[1]) const_cast<char*>(query)[1] = '\0';
  }
  return exchange;
}

enum MHD_Result CollectContentLength(void* cls, enum MHD_ValueKind, const char* key, const char* value) {
  if (strcasecmp(key, MHD_HTTP_HEADER_CONTENT_LENGTH) == 0)
    static_cast<std::vector<std::string>*>(cls)->push_back(value ? value : "");
  return MHD_YES;
}

void LogMhd(void*, const char* format, va_list args) { vsyslog(LOG_WARNING, format, args); }

void SetInHeaders(ServerState& state, MHD_Connection* connection, bool inHeaders);

void RequestCompleted(void* cls, MHD_Connection* connection, void** context, enum MHD_RequestTerminationCode) {
  // The next request's header block is awaited from now on.
  SetInHeaders(*static_cast<ServerState*>(cls), connection, true);
  auto* exchange = static_cast<Exchange*>(*context);
  *context = nullptr;
  if (!exchange) return;
  const bool counted = exchange->counted;
  delete exchange;
  if (!counted) return;
  auto& state = *static_cast<ServerState*>(cls);
  std::lock_guard<std::mutex> lock(state.mutex);
  --state.underWay;
  state.settled.notify_all();
}

ServerState::Connection* ConnectionOf(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info ? static_cast<ServerState::Connection*>(info->socket_context) : nullptr;
}

// A connection whose header block is awaited again (keep-alive) or no more.
void SetInHeaders(ServerState& state, MHD_Connection* connection, bool inHeaders) {
  std::lock_guard<std::mutex> lock(state.connMutex);
  if (ServerState::Connection* conn = ConnectionOf(connection)) {
    conn->inHeaders = inHeaders;
    conn->since = std::chrono::steady_clock::now();
  }
}

// Called with the lock held: the connection counts no more.
void Uncount(ServerState& state, ServerState::Connection& conn) {
  if (conn.cut) return;
  conn.cut = true;
  --state.perListener[conn.listener];
  if (conn.address != "unix" && --state.perAddress[conn.address] == 0) state.perAddress.erase(conn.address);
}

void ConnectionNotice(void* cls, MHD_Connection* connection, void** socketContext,
                      enum MHD_ConnectionNotificationCode code) {
  auto& state = *static_cast<ServerState*>(cls);
  std::lock_guard<std::mutex> lock(state.connMutex);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    for (ServerState::Connection& conn : state.connections) {
      if (info && conn.fd == info->connect_fd && !conn.started && !conn.pending) {
        conn.started = true;
        *socketContext = &conn;
        return;
      }
    }
    return;
  }
  auto* conn = static_cast<ServerState::Connection*>(*socketContext);
  if (!conn) return;
  *socketContext = nullptr;
  Uncount(state, *conn);
  for (auto it = state.connections.begin(); it != state.connections.end(); ++it) {
    if (&*it == conn) {
      state.connections.erase(it);
      return;
    }
  }
}

void AddSafetyHeaders(MHD_Response* response) {
  for (const SafetyHeader& header : kSafetyHeaders) MHD_add_response_header(response, header.name, header.value);
}

class Handler {
 public:
  Handler(ServerState& state, MHD_Connection* connection, const char* httpMethod, Exchange* exchange)
      : state_(state), connection_(connection), httpMethod_(httpMethod), exchange_(exchange) {}

  // Checks that need no body, on the first callback. Without the token
  // nothing is revealed, not even which paths or methods exist, but the page
  // files: they hold no secret, and the page is how a browser asks for it.
  enum MHD_Result Admit(const char* url) {
    const ServerOptions& options = state_.options;
    const bool entry = std::strcmp(url, kEntryPath) == 0;
    if (options.token && !AuthorizationMatches(Header(MHD_HTTP_HEADER_AUTHORIZATION), *options.token) &&
        (entry || !IsPageFile(url)))
      return Refuse(kHostUnauthorized);
    if (const char* host = Header(MHD_HTTP_HEADER_HOST); !HostAllowed(host)) {
      syslog(LOG_NOTICE, "refused request: Host %s is not one of this host's names", LogField(host).c_str());
      return Refuse(kHostMisdirected);
    }
    if (!entry) {
      if (state_.webRoot) return ServeFile(url);
      return Refuse(kHostNotFound);
    }
    if (httpMethod_ != "GET" && httpMethod_ != "POST") return Refuse(kHostUnsupported, 405);
    if (IsCrossSite(Header("Sec-Fetch-Site"), Header(MHD_HTTP_HEADER_ORIGIN), Header(MHD_HTTP_HEADER_HOST))) {
      syslog(LOG_NOTICE, "refused request: sent by a page of another site");
      return Refuse(kHostCrossSite);
    }
    std::vector<std::string> lengths;
    MHD_get_connection_values(connection_, MHD_HEADER_KIND, &CollectContentLength, &lengths);
    // Two framings of one body: whichever a proxy in front believed, the
    // other would smuggle a request.
    for (const std::string& length : lengths)
      if (length != lengths.front()) return Refuse(kHostBadRequest, 400, "two different Content-Length headers");
    // Digits past the limit, however many; other text is libmicrohttpd's to refuse.
    uint64_t value = 0;
    if (!lengths.empty() && lengths.front().find_first_not_of("0123456789") == std::string::npos &&
        !ParseDecimal(lengths.front(), options.maxBody, &value))
      return Refuse(kHostTooLarge);
    return MHD_YES;
  }

  // Takes a piece of the body; past the limit the rest is dropped.
  enum MHD_Result Receive(const char* data, size_t size) {
    if (exchange_->tooLarge || exchange_->body.size() + size > state_.options.maxBody) {
      exchange_->tooLarge = true;
      exchange_->body.clear();
      exchange_->body.shrink_to_fit();
      return MHD_YES;
    }
    exchange_->body.append(data, size);
    return MHD_YES;
  }

  enum MHD_Result Finish() {
    if (exchange_->tooLarge) return Refuse(kHostTooLarge);
    RawRequest raw;
    raw.query = exchange_->query;
    if (const char* type = MHD_lookup_connection_value(connection_, MHD_HEADER_KIND,
                                                       MHD_HTTP_HEADER_CONTENT_TYPE))
      raw.contentType = type;
    raw.body = std::move(exchange_->body);

    ApiCall call;
    std::string why;
    const HostCode parsed = ParseRequest(raw, &call, &why);
    if (parsed != kHostOk) {
      syslog(LOG_NOTICE, "refused request from %s: %s", Client().c_str(), why.c_str());
      return Answer(HostFailure(parsed, why), LogField(QueryField(raw.query, "api")),
                    LogField(QueryField(raw.query, "method")), 0);
    }
    exchange_->api = LogField(call.api);
    exchange_->method = LogField(call.method);
    exchange_->version = call.version;
    {
      // A stop waits for the handlers begun before it, not for those a
      // kept-alive client goes on sending.
      std::lock_guard<std::mutex> lock(state_.mutex);
      if (!state_.stopping) {
        ++state_.underWay;
        exchange_->counted = true;
      }
    }
    // The connection's own thread: a handler that blocks holds up only the
    // connection whose request it serves.
    return Deliver(state_.dispatcher.Dispatch(std::move(call)));
  }

  // Answers before the body is read; the connection is closed after it, since
  // what follows on it is of unknown framing.
  enum MHD_Result Refuse(HostCode code, unsigned status = 0, const std::string& reason = "") {
    Outcome outcome = HostFailure(code, reason);
    if (status) outcome.httpStatus = status;
    if (!reason.empty())
      syslog(LOG_NOTICE, "refused request from %s: %s", Client().c_str(), reason.c_str());
    closeAfter_ = true;
    return Answer(outcome, LogField(QueryField(exchange_->query, "api")),
                  LogField(QueryField(exchange_->query, "method")), 0);
  }

 private:
  const char* Header(const char* name) const {
    return MHD_lookup_connection_value(connection_, MHD_HEADER_KIND, name);
  }

  // What the acceptor learnt of the connection once, rather than asking
  // the kernel on every request. Its entry lives until the HTTP layer's
  // "closed" notice, and these fields never change.
  bool HostAllowed(const char* host) const {
    const ServerState::Connection* conn = ConnectionOf(connection_);
    sockaddr_storage local{};
    socklen_t length = 0;
    if (conn && conn->localLength) {
      local = conn->local;
      length = conn->localLength;
    } else if (const MHD_ConnectionInfo* info =
                   MHD_get_connection_info(connection_, MHD_CONNECTION_INFO_CONNECTION_FD)) {
      length = sizeof local;
      if (getsockname(info->connect_fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) length = 0;
    }
    return quor::host::HostAllowed(host, length ? reinterpret_cast<const sockaddr*>(&local) : nullptr, length,
                                   state_.options.serverNames);
  }

  std::string Client() const {
    const ServerState::Connection* conn = ConnectionOf(connection_);
    return conn ? conn->address : ClientAddress(connection_);
  }

  // A page file a GET or HEAD would be served (the file closes here).
  bool IsPageFile(const char* url) const {
    WebFile file;
    return state_.webRoot && (httpMethod_ == "GET" || httpMethod_ == "HEAD") && state_.webRoot->Find(url, &file);
  }

  // A page file, or 404 / 405 / 304; no token needed, the files hold no secret.
  enum MHD_Result ServeFile(const char* url) {
    if (httpMethod_ != "GET" && httpMethod_ != "HEAD") {
      exchange_->allow = "GET, HEAD";
      return Refuse(kHostUnsupported, 405);
    }
    WebFile file;
    if (!state_.webRoot->Find(url, &file)) return Refuse(kHostNotFound);
    exchange_->answered = true;
    const bool unchanged = EtagListed(Header(MHD_HTTP_HEADER_IF_NONE_MATCH), file.etag);
    MHD_Response* response;
    if (unchanged) {
      response = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
    } else {
      response = MHD_create_response_from_fd64(file.size, file.fd.Get());
      if (response) file.fd.Release();  // the response's from here
    }
    if (!response) return MHD_NO;
    AddSafetyHeaders(response);
    if (!unchanged) MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, file.contentType);
    MHD_add_response_header(response, MHD_HTTP_HEADER_ETAG, file.etag.c_str());
    // Kept, but checked again on every use: a new page after an update shows at once.
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache");
    const unsigned status = unchanged ? MHD_HTTP_NOT_MODIFIED : MHD_HTTP_OK;
    const enum MHD_Result queued = MHD_queue_response(connection_, status, response);
    MHD_destroy_response(response);
    LogAccess("%s %s file=%s http=%u %.1f ms", Client().c_str(), LogField(httpMethod_).c_str(),
              LogField(url).c_str(), status,
              std::chrono::duration<double, std::milli>(Clock::now() - exchange_->start).count());
    return queued;
  }

  enum MHD_Result Deliver(const Outcome& outcome) {
    return Answer(outcome, exchange_->api, exchange_->method, exchange_->version);
  }

  enum MHD_Result Answer(const Outcome& outcome, const std::string& api, const std::string& method,
                         int32_t version) {
    exchange_->answered = true;
    std::string body = WriteJson(outcome.envelope);
    body += '\n';
    MHD_Response* response = MHD_create_response_from_buffer(
        body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (!response) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "application/json; charset=utf-8");
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    AddSafetyHeaders(response);
    if (outcome.httpStatus == 401) MHD_add_response_header(response, MHD_HTTP_HEADER_WWW_AUTHENTICATE, "Bearer");
    if (outcome.httpStatus == 405) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, exchange_->allow);
    if (closeAfter_) MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    const enum MHD_Result queued = MHD_queue_response(connection_, outcome.httpStatus, response);
    MHD_destroy_response(response);

    const double ms =
        std::chrono::duration<double, std::milli>(Clock::now() - exchange_->start).count();
    LogAccess("%s %s api=%s version=%d method=%s code=%d http=%u %.1f ms", Client().c_str(),
              LogField(httpMethod_).c_str(), api.c_str(), version, method.c_str(), outcome.code,
              outcome.httpStatus, ms);
    return queued;
  }

  ServerState& state_;
  MHD_Connection* connection_;
  std::string httpMethod_;
  Exchange* exchange_;
  bool closeAfter_ = false;
};

enum MHD_Result Serve(ServerState& state, MHD_Connection* connection, const char* url,
                      const char* method, const char* uploadData, size_t* uploadSize, void** context) {
  auto* exchange = static_cast<Exchange*>(*context);
  if (!exchange) return MHD_NO;  // out of memory in OnUri
  if (!exchange->admitted) {
    exchange->admitted = true;
    SetInHeaders(state, connection, false);
    return Handler(state, connection, method, exchange).Admit(url);
  }
  Handler handler(state, connection, method, exchange);
  if (*uploadSize) {
    const size_t size = *uploadSize;
    *uploadSize = 0;
    return exchange->answered ? MHD_YES : handler.Receive(uploadData, size);
  }
  if (exchange->answered) return MHD_YES;
  return handler.Finish();
}

// No exception may cross libmicrohttpd's C frames; one that reaches here
// (out of memory, say) costs this request only.
enum MHD_Result OnRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                          const char*, const char* uploadData, size_t* uploadSize, void** context) {
  ServerState& state = *static_cast<ServerState*>(cls);
  try {
    return Serve(state, connection, url, method, uploadData, uploadSize, context);
  } catch (...) {
    syslog(LOG_ERR, "request failed inside the host");
  }
  auto* exchange = static_cast<Exchange*>(*context);
  if (!exchange || exchange->answered) return MHD_NO;
  try {
    return Handler(state, connection, method, exchange).Refuse(kHostUnknownError);
  } catch (...) {
    return MHD_NO;
  }
}

// The answer to a connection past a limit, written by the host itself since
// the HTTP layer would only drop it.
std::string BusyAnswer() {
  const std::string body = WriteJson(HostFailure(kHostBusy).envelope) + "\n";
  return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json; charset=utf-8\r\n"
         "Cache-Control: no-store\r\nRetry-After: 1\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

void AnswerBusy(int fd, const std::string& answer) {
  if (send(fd, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
    // The client is gone or not reading; nothing more is owed to it.
  }
  shutdown(fd, SHUT_WR);
  // What the client sent already is read away, so that closing sends no
  // reset that could destroy the answer before the client reads it.
  char sink[4096];
  for (int i = 0; i < 16 && recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
  }
  close(fd);
}

// A flood of refused connections must not become a flood of log lines: at
// most one a second, which counts the ones left out.
class LogThrottle {
 public:
  bool Allow(std::chrono::steady_clock::time_point now, unsigned* leftOut) {
    if (logged_ && now - last_ < std::chrono::seconds(1)) {
      ++leftOut_;
      return false;
    }
    logged_ = true;
    last_ = now;
    *leftOut = leftOut_;
    leftOut_ = 0;
    return true;
  }
  static std::string Since(unsigned leftOut) {
    return leftOut ? " (and " + std::to_string(leftOut) + " more since the last such line)" : "";
  }

 private:
  bool logged_ = false;
  std::chrono::steady_clock::time_point last_;
  unsigned leftOut_ = 0;
};

}  // namespace

void Server::AcceptLoop() {
  using std::chrono::steady_clock;
  using Connection = ServerState::Connection;
  const std::string busy = BusyAnswer();
  const auto headerTimeout = std::chrono::seconds(options_.headerTimeoutSeconds);
  const auto idleTimeout = std::chrono::seconds(options_.timeoutSeconds);
  // A connection still without its header block after this long may give its
  // place to a new one when the listener is full: a client sends its request
  // right after connecting, so one that means to has sent it by then.
  const auto grace = std::chrono::milliseconds(250);
  LogThrottle perAddressLog, perListenerLog;
  std::vector<pollfd> fds;
  std::vector<Connection*> waiting;  // the connections behind fds[1 + listeners_.size()...]

  // With the lock held. Closes a connection not yet handed over.
  auto forget = [this](Connection* conn) {
    Uncount(*state_, *conn);
    close(conn->fd);
    for (auto it = state_->connections.begin(); it != state_->connections.end(); ++it)
      if (&*it == conn) {
        state_->connections.erase(it);
        break;
      }
  };

  // A new connection: counted and kept here until its first byte, or refused.
  auto admit = [&](int fd, const sockaddr_storage& addr, socklen_t length, size_t index) {
    const Listener& listener = listeners_[index];
    const std::string address = listener.unixSocket ? "unix" : AddressText(reinterpret_cast<const sockaddr*>(&addr), length);
    std::unique_lock<std::mutex> lock(state_->connMutex);
    const auto now = steady_clock::now();
    const auto known = state_->perAddress.find(address);
    if (address != "unix" && known != state_->perAddress.end() && known->second >= options_.perIpConnections) {
      lock.unlock();
      if (unsigned more; perAddressLog.Allow(now, &more))
        syslog(LOG_WARNING, "connection limit of %u per address reached for %s; answered 503%s",
               options_.perIpConnections, address.c_str(), LogThrottle::Since(more).c_str());
      AnswerBusy(fd, busy);
      return;
    }
    if (state_->perListener[index] >= options_.maxConnections) {
      Connection* oldest = nullptr;
      for (Connection& conn : state_->connections)
        if (conn.listener == index && (conn.pending || (conn.started && conn.inHeaders)) && !conn.cut &&
            now - conn.since > grace && (!oldest || conn.since < oldest->since))
          oldest = &conn;
      if (!oldest) {
        lock.unlock();
        if (unsigned more; perListenerLog.Allow(now, &more))
          syslog(LOG_WARNING, "connection limit of %u on %s reached; answered 503 to %s%s", options_.maxConnections,
                 listener.name.c_str(), address.c_str(), LogThrottle::Since(more).c_str());
        AnswerBusy(fd, busy);
        return;
      }
      syslog(LOG_WARNING, "connection limit of %u on %s reached; closed a connection from %s still "
             "without its request headers, for one from %s", options_.maxConnections, listener.name.c_str(),
             oldest->address.c_str(), address.c_str());
      if (oldest->pending) {
        forget(oldest);
      } else {
        Uncount(*state_, *oldest);
        shutdown(oldest->fd, SHUT_RDWR);
      }
    }
    Connection conn{fd, address, index, now};
    conn.pending = true;
    conn.peer = addr;
    conn.peerLength = length;
    conn.localLength = sizeof conn.local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&conn.local), &conn.localLength) != 0) conn.localLength = 0;
    state_->connections.push_back(conn);
    ++state_->perListener[index];
    if (address != "unix") ++state_->perAddress[address];
  };

  // Its first byte is in: from now on its header block has a deadline, and
  // the HTTP layer reads it.
  auto handOver = [this](Connection* conn) {
    std::unique_lock<std::mutex> lock(state_->connMutex);
    conn->pending = false;
    conn->since = steady_clock::now();
    const int fd = conn->fd;
    const size_t index = conn->listener;
    sockaddr_storage peer = conn->peer;
    const socklen_t length = conn->peerLength;
    lock.unlock();
    if (MHD_add_connection(daemons_[index], fd, reinterpret_cast<sockaddr*>(&peer), length) != MHD_YES) {
      // The HTTP layer closed the socket; unless it saw it first, the entry
      // is this thread's to remove.
      lock.lock();
      for (auto it = state_->connections.begin(); it != state_->connections.end(); ++it) {
        if (it->fd == fd && !it->started && !it->pending) {
          Uncount(*state_, *it);
          state_->connections.erase(it);
          break;
        }
      }
    }
  };

  for (;;) {
    fds.assign(1, {wakeRead_.Get(), POLLIN, 0});
    for (const Listener& listener : listeners_) fds.push_back({listener.fd.Get(), POLLIN, 0});
    waiting.clear();
    {
      std::lock_guard<std::mutex> lock(state_->connMutex);
      for (Connection& conn : state_->connections)
        if (conn.pending) {
          fds.push_back({conn.fd, POLLIN, 0});
          waiting.push_back(&conn);
        }
    }
    // The sweep below needs a turn at least this often.
    if (poll(fds.data(), fds.size(), 250) < 0 && errno != EINTR) break;
    if (fds[0].revents) break;
    const size_t first = 1 + listeners_.size();
    for (size_t i = first; i < fds.size(); ++i)
      if (fds[i].revents) handOver(waiting[i - first]);
    for (size_t i = 1; i < first; ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      for (int accepted = 0; accepted < 64; ++accepted) {
        sockaddr_storage addr{};
        socklen_t length = sizeof addr;
        const int fd = accept4(listeners_[i - 1].fd.Get(), reinterpret_cast<sockaddr*>(&addr), &length,
                               SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) break;
        admit(fd, addr, length, i - 1);
      }
    }
    // Header blocks past their deadline are shut down, which the HTTP layer
    // sees as the client's end; connections that never sent a byte are
    // closed after the idle timeout, as the HTTP layer would.
    std::lock_guard<std::mutex> lock(state_->connMutex);
    const auto now = steady_clock::now();
    for (auto it = state_->connections.begin(); it != state_->connections.end();) {
      Connection& conn = *it++;
      if (conn.pending && now - conn.since > idleTimeout) {
        forget(&conn);
      } else if (conn.started && conn.inHeaders && !conn.cut && now - conn.since > headerTimeout) {
        syslog(LOG_NOTICE, "closed the connection from %s: no complete request headers within %u s",
               conn.address.c_str(), options_.headerTimeoutSeconds);
        Uncount(*state_, conn);
        shutdown(conn.fd, SHUT_RDWR);
      }
    }
  }
  // Stopping: connections that never sent a byte are the host's to close.
  std::lock_guard<std::mutex> lock(state_->connMutex);
  for (auto it = state_->connections.begin(); it != state_->connections.end();) {
    Connection& conn = *it++;
    if (conn.pending) forget(&conn);
  }
}

Server::Server(const Dispatcher& dispatcher, ServerOptions options)
    : dispatcher_(dispatcher), options_(std::move(options)) {}

Server::~Server() { Stop(); }

bool Server::Start(std::vector<Listener> listeners, std::string* error) {
  Stop();
  listeners_ = std::move(listeners);
  state_ = std::make_unique<ServerState>(dispatcher_, options_);
  if (!options_.webRoot.empty()) {
    state_->webRoot.emplace();
    if (!state_->webRoot->Open(options_.webRoot, error)) {
      Stop();
      return false;
    }
  }
  state_->perListener.assign(listeners_.size(), 0);
  int wake[2];
  if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    Stop();
    return false;
  }
  wakeRead_.Reset(wake[0]);
  wakeWrite_.Reset(wake[1]);
  for (Listener& listener : listeners_) {
    // The host accepts connections itself (see AcceptLoop) and hands them
    // over; the HTTP layer's own limits only back its counting up, loosely,
    // since a connection the host closed is counted there until it is gone.
    // intptr_t is 32 bits wide on a 32-bit target; the counts are bounded
    // far below that by the command line.
    MHD_OptionItem items[] = {
        {MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(&LogMhd), nullptr},
        {MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(2 * options_.maxConnections + 16), nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(options_.timeoutSeconds), nullptr},
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(options_.memoryLimit), nullptr},
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&RequestCompleted), state_.get()},
        {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&ConnectionNotice), state_.get()},
        {MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(&OnUri), nullptr},
        {MHD_OPTION_END, 0, nullptr},
    };
    // A thread per connection: the request is read, its handler run and its
    // answer sent on one thread, woken once per request, where handing the
    // handler to a worker and back cost two more wake-ups and most of the
    // host's time.
    MHD_Daemon* daemon = MHD_start_daemon(
        MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | MHD_USE_NO_LISTEN_SOCKET |
            MHD_USE_ITC | MHD_USE_ERROR_LOG,
        0, nullptr, nullptr, &OnRequest, state_.get(), MHD_OPTION_ARRAY, items, MHD_OPTION_END);
    if (!daemon) {
      *error = "cannot serve " + listener.name;
      Stop();
      return false;
    }
    daemons_.push_back(daemon);
    fcntl(listener.fd.Get(), F_SETFL, fcntl(listener.fd.Get(), F_GETFL) | O_NONBLOCK);
    syslog(LOG_INFO, "listening on %s%s", listener.name.c_str(), options_.token ? " (token required)" : "");
  }
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void Server::Stop() {
  // No new connections; those already open may still send requests.
  if (acceptor_.joinable()) {
    const char byte = 1;
    if (write(wakeWrite_.Get(), &byte, 1) < 0) {
      // A full pipe already holds the stop.
    }
    acceptor_.join();
  }
  CloseListeners(&listeners_);
  if (state_) {
    // A daemon stopped now would drop the answers of the handlers under way;
    // a client that does not read is cut off by the connection timeout,
    // which bounds this wait.
    const std::chrono::seconds bound(options_.timeoutSeconds ? options_.timeoutSeconds + 1 : 30);
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->stopping = true;
    state_->settled.wait_for(lock, bound, [this] { return state_->underWay == 0; });
  }
  for (MHD_Daemon* daemon : daemons_) MHD_stop_daemon(daemon);
  daemons_.clear();
  state_.reset();
}

}  // namespace quor::host
