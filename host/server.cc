#include "server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sched.h>
#include <strings.h>
#include <sys/socket.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <thread>

#include "access_log.h"
#include "acceptor.h"
#include "browser_guard.h"
#include "connections.h"
#include "descriptors.h"
#include "framing.h"
#include "handler_pool.h"
#include "held_answers.h"
#include "net_text.h"
#include "peer_cred.h"
#include "plain_on_tls.h"
#include "static_files.h"
#include "token.h"

namespace quor::host {

namespace {

struct Exchange;

// A kind of call (an API's method) of the inline methods: whether a call of
// it runs on the event loop that read it.
class InlineKind {
 public:
  std::string name;  // as logged

  // The first call warms the module up (the network module's first "get"
  // takes some 8 ms filling its caches) and runs on a handler thread; one
  // run begun on an event loop more than the bound ago sends the calls
  // meanwhile to the handler threads, so that the other loops do not pile
  // onto a kind that blocks before its first slow run ends.
  bool RunsInline(Clock::time_point now) const {
    if (!warm_.load(std::memory_order_relaxed) || demoted_.load(std::memory_order_relaxed)) return false;
    // Every run under way began at or before the latest start.
    return running_.load() == 0 ||
           now - Clock::time_point(Clock::duration(lastStart_.load())) <= kInlineBound;
  }

  void Warmed() { warm_.store(true); }

  // Runs `call` here. A run slow by its own doing, busy for longer than the
  // bound or asleep past kInlineSleepLimit's rules, sends its kind to the
  // handler threads for good, logged once. The time it waited for a CPU is
  // the scheduler's, and so, mostly, is a shorter sleep: on a loaded machine
  // a quick call now and then waits milliseconds on a lock whose holder the
  // scheduler preempted, which a lone sleep of a tenth of the limit allows.
  template <typename Call>
  void Run(Call call) {
    const Clock::time_point begun = Clock::now();
    lastStart_.store(begun.time_since_epoch().count());
    const Effort before = Spent();
    {
      struct Counted {  // until the call returns, or throws
        explicit Counted(std::atomic<unsigned>& n) : n(n) { ++n; }
        ~Counted() { --n; }
        std::atomic<unsigned>& n;
      } counted(running_);
      call();
    }
    const Clock::duration took = Clock::now() - begun;
    if (took <= kInlineBound) return;
    const Effort after = Spent();
    const Clock::duration busy = after.cpu - before.cpu;
    const Clock::duration asleep = took - busy - (after.waited - before.waited);
    if (busy <= kInlineBound && asleep <= kInlineSleepLimit / 10) return;
    if (busy <= kInlineBound && asleep <= kInlineSleepLimit && !ThirdSleepInAMinute(begun)) return;
    if (demoted_.exchange(true)) return;
    LogHost(LOG_NOTICE, "a call of %s took %.1f ms on an event loop: handler threads run that kind from now on",
            name.c_str(), std::chrono::duration<double, std::milli>(took).count());
  }

 private:
  // This thread's CPU time, and its time waiting for a CPU from the
  // scheduler's account (whose own CPU time lags behind while the thread
  // runs), which is left at 0 without one.
  struct Effort {
    std::chrono::nanoseconds cpu{0}, waited{0};
  };
  // Counts a long sleep; whether it is the third within a minute of the
  // first counted. Racing loops may lose a count, never make one up.
  bool ThirdSleepInAMinute(Clock::time_point now) {
    const int64_t first = firstSleep_.load();
    if (sleeps_.load() == 0 || now - Clock::time_point(Clock::duration(first)) > std::chrono::minutes(1)) {
      firstSleep_.store(now.time_since_epoch().count());
      sleeps_.store(1);
      return false;
    }
    return ++sleeps_ >= 3;
  }

  static Effort Spent() {
    struct Account {  // this thread's, open for its life
      int fd = open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
      ~Account() {
        if (fd >= 0) close(fd);
      }
    };
    thread_local const Account account;
    Effort effort;
    timespec cpu{};
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu) == 0)
      effort.cpu = std::chrono::seconds(cpu.tv_sec) + std::chrono::nanoseconds(cpu.tv_nsec);
    char text[96];
    const ssize_t got = account.fd >= 0 ? pread(account.fd, text, sizeof text - 1, 0) : -1;
    if (got > 0) {
      text[got] = '\0';
      char* end = nullptr;
      std::strtoull(text, &end, 10);  // its CPU time
      effort.waited = std::chrono::nanoseconds(std::strtoull(end, nullptr, 10));
    }
    return effort;
  }

  std::atomic<bool> warm_{false};     // a first call has run, on a handler thread
  std::atomic<bool> demoted_{false};  // for good: the handler threads run it
  std::atomic<unsigned> running_{0};  // on the event loops now
  std::atomic<int64_t> lastStart_{0}; // of the latest run there, in Clock ticks
  std::atomic<unsigned> sleeps_{0};   // runs asleep long, since firstSleep_
  std::atomic<int64_t> firstSleep_{0};
};

}  // namespace

struct ServerState {
  ServerState(const Dispatcher& dispatcher, const ServerOptions& options, size_t listeners)
      : dispatcher(dispatcher), options(options),
        table(listeners, options.maxConnections, options.perIpConnections),
        pool(options.threads, std::chrono::milliseconds(options.queueWaitMs)) {
    for (const std::string& method : options.inlineMethods)
      for (const std::string& api : dispatcher.ApisWith(method))
        inlineKinds[api].try_emplace(method).first->second.name = LogSafe(api) + " " + LogSafe(method);
  }

  // The guard of a call's kind when it is one of the inline methods, else null.
  InlineKind* InlineKindOf(const std::string& api, const std::string& method) {
    const auto byApi = inlineKinds.find(api);
    if (byApi == inlineKinds.end()) return nullptr;
    const auto found = byApi->second.find(method);
    return found == byApi->second.end() ? nullptr : &found->second;
  }

  const Dispatcher& dispatcher;
  const ServerOptions& options;
  // By API, then method; made here, then read without a lock.
  std::map<std::string, std::map<std::string, InlineKind, std::less<>>, std::less<>> inlineKinds;
  std::optional<WebRoot> webRoot;
  ConnectionTable table;
  HandlerPool pool;
  LogThrottle lateLog, refusedLog, busyLog, callerLog;
  std::optional<SignInThrottle> throttle;  // with a token
  std::vector<char> https;                 // of each listener

  // Wrong tokens' answers, held back: the acceptor's tick releases them when
  // due.
  HeldAnswers held;

  // Stop has begun: every answer from here on closes its connection.
  std::atomic<bool> stopping{false};
};

namespace {

// One HTTP request, from its first callback to its completion.
struct Exchange {
  enum class Phase {
    kNew,       // no callback yet
    kReceiving, // headers admitted; the body, if any, arriving
    kFile,      // a page file, served at the final callback
    kHandling,  // suspended, its handler queued or running
    kHandled,   // resumed with `outcome`
    kAnswered,  // an answer is queued; later callbacks only drain
  };
  Clock::time_point start = Clock::now();
  Phase phase = Phase::kNew;
  std::string query;  // as sent: the host decodes it, by the form body's rule
  std::string body;
  bool tooLarge = false;
  std::string api, method;  // as logged
  int32_t version = 0;
  const char* allow = "GET, POST";  // for a 405
  Outcome outcome;                  // kHandled: the handler's, busy, or a held refusal
  unsigned retryAfter = 0;          // for a 429
  bool closeAfter = false;          // a held refusal, answered before the body is read
};

// An access line's field is never empty, so that the fields stay apart.
std::string LogField(const std::string& text) {
  const std::string safe = LogSafe(text);
  return safe.empty() ? "-" : safe;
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

Connection* ConnectionOf(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info ? static_cast<Connection*>(info->socket_context) : nullptr;
}

// Called with the request target as sent, before the HTTP layer splits and
// decodes it; what it returns is the request's context.
void* OnUri(void* cls, const char* uri, MHD_Connection* connection) {
  // No longer idle: a stop lets this request finish.
  if (Connection* conn = ConnectionOf(connection)) static_cast<ServerState*>(cls)->table.RequestBegun(conn);
  auto* exchange = new (std::nothrow) Exchange;
  if (const char* query = std::strchr(uri, '?')) {
    if (exchange) exchange->query = query + 1;
    // The HTTP layer would next split the query into a record per field in
    // the connection's memory, which a few hundred fields exhaust, leaving
    // the request without any answer. The host decodes its own copy, so the
    // layer's is ended here: it is the layer's writable request buffer,
    // handed over as const, and this callback runs before it is parsed
    // (AnswersAQueryOfManyFields holds the layer to that).
    if (query[1]) const_cast<char*>(query)[1] = '\0';
  }
  return exchange;
}

enum MHD_Result CollectHeader(void* cls, enum MHD_ValueKind, const char* key, size_t keySize, const char* value,
                              size_t valueSize) {
  static_cast<std::vector<HeaderLine>*>(cls)->push_back(
      {std::string_view(key ? key : "", keySize), std::string_view(value ? value : "", valueSize)});
  return MHD_YES;
}

void LogMhd(void*, const char* format, va_list args) { vsyslog(LOG_WARNING, format, args); }

void RequestCompleted(void* cls, MHD_Connection* connection, void** context, enum MHD_RequestTerminationCode) {
  auto& state = *static_cast<ServerState*>(cls);
  // The next request's header block is awaited from now on; once the stop
  // has begun, by no one: an answer queued before it kept the connection.
  if (Connection* conn = ConnectionOf(connection)) {
    state.table.KeptAlive(conn, Clock::now() + std::chrono::seconds(state.options.headerTimeoutSeconds));
    if (state.stopping) state.table.CutIdle(conn);
  }
  delete static_cast<Exchange*>(*context);
  *context = nullptr;
}

void ConnectionNotice(void* cls, MHD_Connection* connection, void** socketContext,
                      enum MHD_ConnectionNotificationCode code) {
  auto& state = *static_cast<ServerState*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    if (const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD))
      *socketContext = state.table.Attach(info->connect_fd);
    return;
  }
  auto* conn = static_cast<Connection*>(*socketContext);
  if (!conn) return;
  *socketContext = nullptr;
  state.table.Closed(conn);
}

// `fingerprint`: the certificate's, on HTTPS; null on plain HTTP.
void AddSafetyHeaders(MHD_Response* response, const std::string* fingerprint) {
  for (const SafetyHeader& header : kSafetyHeaders) MHD_add_response_header(response, header.name, header.value);
  if (!fingerprint) return;
  MHD_add_response_header(response, kHstsHeader.name, kHstsHeader.value);
  if (!fingerprint->empty()) MHD_add_response_header(response, kFingerprintHeader, fingerprint->c_str());
}

// The policy of one request, for one callback of the HTTP layer.
class Handler {
 public:
  Handler(ServerState& state, MHD_Connection* connection, const char* httpMethod, Exchange* exchange)
      : state_(state), connection_(connection), conn_(ConnectionOf(connection)), httpMethod_(httpMethod),
        exchange_(exchange) {}

  // Checks that need no body, on the first callback; the framing before
  // anything that reads the headers but the token. Without the token nothing is
  // revealed, not even which paths or methods exist, but the page files:
  // they hold no secret, and the page is how a browser asks for it.
  enum MHD_Result Admit(const char* url, const char* version) {
    const ServerOptions& options = state_.options;
    const bool entry = std::strcmp(url, kEntryPath) == 0;
    if (options.token) {
      const char* authorization = Header(MHD_HTTP_HEADER_AUTHORIZATION);
      if (AuthorizationMatches(authorization, *options.token)) {
        if (conn_) state_.table.Trust(conn_);
      } else if (entry || !IsPageFile(url)) {
        return RefuseToken(authorization != nullptr);
      }
    }
    std::vector<HeaderLine> headers;
    MHD_get_connection_values_n(connection_, MHD_HEADER_KIND, &CollectHeader, &headers);
    const FramingVerdict framing = CheckFraming(version ? version : "", headers);
    if (framing.code != kHostOk) return Refuse(framing.code, framing.status, framing.reason);
    if (const char* host = Header(MHD_HTTP_HEADER_HOST); !HostAllowed(host)) {
      Notice("refused request from %s: Host %s is not one of this host's names", Client().c_str(),
             LogField(host).c_str());
      return Refuse(kHostMisdirected);
    }
    if (!entry) {
      if (!state_.webRoot) return Refuse(kHostNotFound);
      if (httpMethod_ != "GET" && httpMethod_ != "HEAD") {
        exchange_->allow = "GET, HEAD";
        return Refuse(kHostUnsupported, 405);
      }
      // Answered at the last callback, once the request is whole, so that
      // the connection stays open for the page's next file.
      exchange_->phase = Exchange::Phase::kFile;
      return MHD_YES;
    }
    if (httpMethod_ != "GET" && httpMethod_ != "POST") return Refuse(kHostUnsupported, 405);
    if (IsCrossSite(Header("Sec-Fetch-Site"), Header(MHD_HTTP_HEADER_ORIGIN), Header(MHD_HTTP_HEADER_HOST),
                    Https())) {
      Notice("refused request from %s: sent by a page of another site", Client().c_str());
      return Refuse(kHostCrossSite);
    }
    // The body's share of the request's deadline, at the slowest rate
    // allowed; a chunked body may be as long as the limit.
    unsigned long long length = Header(MHD_HTTP_HEADER_TRANSFER_ENCODING) ? options.maxBody : 0;
    if (const char* given = Header(MHD_HTTP_HEADER_CONTENT_LENGTH)) {
      uint64_t value = 0;
      // Decimal digits by the framing rule; any more than the limit is too large.
      if (!ParseDecimal(given, options.maxBody, &value)) return Refuse(kHostTooLarge);
      length = value;
    }
    if (conn_)
      state_.table.Receiving(conn_, std::chrono::milliseconds(length * 1000 / std::max(1u, options.bodyRate)));
    exchange_->phase = Exchange::Phase::kReceiving;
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

  // The request is whole: a page file is served, a call goes to a handler
  // thread while the connection waits suspended.
  enum MHD_Result Finish(const char* url) {
    if (exchange_->phase == Exchange::Phase::kFile) return ServeFile(url);
    if (exchange_->tooLarge) return Refuse(kHostTooLarge);
    RawRequest raw;
    raw.query = exchange_->query;
    if (const char* type = Header(MHD_HTTP_HEADER_CONTENT_TYPE)) raw.contentType = type;
    raw.body = std::move(exchange_->body);

    ApiCall parsedCall;
    std::string why;
    const HostCode parsed = ParseRequest(raw, &parsedCall, &why);
    if (parsed != kHostOk) {
      Notice("refused request from %s: %s", Client().c_str(), why.c_str());
      return Answer(HostFailure(parsed, why), LogField(QueryField(raw.query, "api")),
                    LogField(QueryField(raw.query, "method")), 0);
    }
    exchange_->api = LogField(parsedCall.api);
    exchange_->method = LogField(parsedCall.method);
    exchange_->version = parsedCall.version;
    exchange_->phase = Exchange::Phase::kHandling;
    InlineKind* kind = state_.InlineKindOf(parsedCall.api, parsedCall.method);
    if (kind && kind->RunsInline(Clock::now())) {
      if (conn_) state_.table.Set(conn_, ConnState::kHandling);
      return RunInline(kind, std::move(parsedCall));
    }
    // Waiting for a thread, it holds no place another connection needs: a
    // flood of slow calls queued cannot fill the budgets.
    if (conn_) state_.table.Set(conn_, ConnState::kQueued);
    auto call = std::make_shared<ApiCall>(std::move(parsedCall));
    MHD_suspend_connection(connection_);
    ServerState* state = &state_;
    MHD_Connection* connection = connection_;
    Exchange* exchange = exchange_;
    Connection* conn = conn_;
    HandlerPool::Job job;
    job.address = Client();
    job.kind = call->api + " " + call->method;
    job.id = conn ? conn->id : 0;
    // The exchange, and the connection's entry, live until the connection,
    // resumed, completes it.
    job.run = [state, connection, exchange, call, kind, conn] {
      // One that gave its place meanwhile is not handled: its answer goes
      // nowhere.
      if (!conn || state->table.StartHandling(conn)) {
        exchange->outcome = state->dispatcher.Dispatch(std::move(*call));
        if (kind) kind->Warmed();
      } else {
        exchange->outcome = HostFailure(kHostBusy);
      }
      exchange->phase = Exchange::Phase::kHandled;
      MHD_resume_connection(connection);
    };
    job.refuse = [state, connection, exchange, address = job.address, kind = job.kind](bool displaced) {
      exchange->outcome = HostFailure(kHostBusy);
      exchange->phase = Exchange::Phase::kHandled;
      if (unsigned long more; !displaced && state->busyLog.Allow(Clock::now(), &more))
        LogHost(LOG_WARNING, "handlers busy: answered 503 to %s for %s%s", address.c_str(), LogField(kind).c_str(),
                LogThrottle::Since(more).c_str());
      MHD_resume_connection(connection);
    };
    state_.pool.Submit(std::move(job));
    return MHD_YES;
  }

  // A quick call, run here on the event loop: no hand-off to a thread and
  // back, no suspend and resume.
  enum MHD_Result RunInline(InlineKind* kind, ApiCall call) {
    kind->Run([&] { exchange_->outcome = state_.dispatcher.Dispatch(std::move(call)); });
    exchange_->phase = Exchange::Phase::kHandled;
    return Deliver();
  }

  enum MHD_Result Deliver() {
    closeAfter_ = exchange_->closeAfter;
    return Answer(exchange_->outcome, exchange_->api, exchange_->method, exchange_->version);
  }

  // A wrong token's answer is held back as the throttle says, and past its
  // count is 429; no token at all guesses nothing and is answered at once,
  // and a Unix-socket caller was vouched for by the kernel already.
  enum MHD_Result RefuseToken(bool shown) {
    const std::string client = Client();
    if (!shown || !state_.throttle || client == "unix") return Refuse(kHostUnauthorized);
    if (conn_) state_.table.Guessed(conn_);
    const Clock::time_point now = Clock::now();
    const SignInThrottle::Verdict verdict = state_.throttle->Failed(client, now);
    const HostCode code = verdict.refuse ? kHostSignInThrottled : kHostUnauthorized;
    exchange_->retryAfter = verdict.retryAfter;
    if (verdict.delay.count() <= 0) return Refuse(code);
    // It is the first a new connection displaces from a full listener.
    exchange_->outcome = HostFailure(code);
    exchange_->closeAfter = true;
    exchange_->api = LogField(QueryField(exchange_->query, "api"));
    exchange_->method = LogField(QueryField(exchange_->query, "method"));
    return Hold(now + verdict.delay) ? MHD_YES : Refuse(code);
  }

  // Holds the exchange's answer, its outcome set, until `due`: the
  // connection waits suspended in its event loop, holding no thread, and may
  // give its place meanwhile. False when stopping: answer at once instead.
  bool Hold(Clock::time_point due) {
    exchange_->phase = Exchange::Phase::kHandling;
    if (conn_) state_.table.Set(conn_, ConnState::kHeld);
    MHD_Connection* connection = connection_;
    Exchange* exchange = exchange_;
    return state_.held.Hold(
        conn_ ? conn_->id : 0, due, [connection] { MHD_suspend_connection(connection); },
        [connection, exchange] {
          exchange->phase = Exchange::Phase::kHandled;
          MHD_resume_connection(connection);
        });
  }

  // Answers before the body is read; the connection is closed after it, since
  // what follows on it is of unknown framing.
  enum MHD_Result Refuse(HostCode code, unsigned status = 0, const std::string& reason = "") {
    Outcome outcome = HostFailure(code, reason);
    if (status) outcome.httpStatus = status;
    if (!reason.empty()) Notice("refused request from %s: %s", Client().c_str(), reason.c_str());
    closeAfter_ = true;
    return Answer(outcome, LogField(QueryField(exchange_->query, "api")),
                  LogField(QueryField(exchange_->query, "method")), 0);
  }

 private:
  const char* Header(const char* name) const {
    return MHD_lookup_connection_value(connection_, MHD_HEADER_KIND, name);
  }

  // A line a client can cause, so one a flood would repeat.
  template <typename... Args>
  void Notice(const char* format, Args... args) {
    unsigned long more;
    if (!state_.refusedLog.Allow(Clock::now(), &more)) return;
    std::string line = format;
    line += "%s";
    LogHost(LOG_NOTICE, line.c_str(), args..., LogThrottle::Since(more).c_str());
  }

  bool HostAllowed(const char* host) const {
    ConnectionTable::Facts facts;
    if (conn_) facts = state_.table.FactsOf(conn_);
    return quor::host::HostAllowed(host, facts.localLength ? reinterpret_cast<const sockaddr*>(&facts.local) : nullptr,
                                   facts.localLength, state_.options.serverNames);
  }

  std::string Client() const { return conn_ ? state_.table.FactsOf(conn_).address : "unknown"; }

  bool Https() const { return conn_ && conn_->listener < state_.https.size() && state_.https[conn_->listener]; }

  const std::string* Fingerprint() const { return Https() ? &state_.options.tlsFingerprint : nullptr; }

  // A page file a GET or HEAD would be served (the file closes here).
  bool IsPageFile(const char* url) const {
    WebFile file;
    return state_.webRoot && (httpMethod_ == "GET" || httpMethod_ == "HEAD") && state_.webRoot->Find(url, &file);
  }

  // A page file, or 404 / 304; no token needed, the files hold no secret.
  enum MHD_Result ServeFile(const char* url) {
    WebFile file;
    if (!state_.webRoot->Find(url, &file)) return Answer(HostFailure(kHostNotFound), "-", "-", 0);
    exchange_->phase = Exchange::Phase::kAnswered;
    const bool unchanged = EtagListed(Header(MHD_HTTP_HEADER_IF_NONE_MATCH), file.etag);
    MHD_Response* response;
    if (unchanged) {
      response = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
    } else {
      response = MHD_create_response_from_fd64(file.size, file.fd.Get());
      if (response) file.fd.Release();  // the response's from here
    }
    if (!response) return MHD_NO;
    AddSafetyHeaders(response, Fingerprint());
    if (!unchanged) MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, file.contentType);
    MHD_add_response_header(response, MHD_HTTP_HEADER_ETAG, file.etag.c_str());
    // Kept, but checked again on every use: a new page after an update shows at once.
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache");
    if (state_.stopping) MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    const unsigned status = unchanged ? MHD_HTTP_NOT_MODIFIED : MHD_HTTP_OK;
    if (conn_) state_.table.Set(conn_, ConnState::kAnswering);
    const enum MHD_Result queued = MHD_queue_response(connection_, status, response);
    MHD_destroy_response(response);
    LogAccess("%s %s file=%s http=%u %.1f ms", Client().c_str(), LogField(httpMethod_).c_str(),
              LogField(url).c_str(), status,
              std::chrono::duration<double, std::milli>(Clock::now() - exchange_->start).count());
    return queued;
  }

  enum MHD_Result Answer(const Outcome& outcome, const std::string& api, const std::string& method,
                         int32_t version) {
    exchange_->phase = Exchange::Phase::kAnswered;
    std::string body = WriteJson(outcome.envelope);
    body += '\n';
    MHD_Response* response = MHD_create_response_from_buffer(
        body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (!response) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "application/json; charset=utf-8");
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    AddSafetyHeaders(response, Fingerprint());
    if (outcome.httpStatus == 401) MHD_add_response_header(response, MHD_HTTP_HEADER_WWW_AUTHENTICATE, "Bearer");
    if (outcome.httpStatus == 405) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, exchange_->allow);
    if (outcome.httpStatus == 503) MHD_add_response_header(response, MHD_HTTP_HEADER_RETRY_AFTER, "1");
    if (outcome.httpStatus == 429)
      MHD_add_response_header(response, MHD_HTTP_HEADER_RETRY_AFTER, std::to_string(exchange_->retryAfter).c_str());
    if (closeAfter_ || state_.stopping) MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    if (conn_) state_.table.Set(conn_, ConnState::kAnswering);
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
  Connection* conn_;  // null only if the layer never named the connection
  std::string httpMethod_;
  Exchange* exchange_;
  bool closeAfter_ = false;
};

enum MHD_Result Serve(ServerState& state, MHD_Connection* connection, const char* url, const char* method,
                      const char* version, const char* uploadData, size_t* uploadSize, void** context) {
  auto* exchange = static_cast<Exchange*>(*context);
  if (!exchange) return MHD_NO;  // out of memory in OnUri
  Handler handler(state, connection, method, exchange);
  using Phase = Exchange::Phase;
  switch (exchange->phase) {
    case Phase::kNew:
      return handler.Admit(url, version);
    case Phase::kReceiving:
    case Phase::kFile:
      if (*uploadSize) {
        const size_t size = *uploadSize;
        *uploadSize = 0;
        return handler.Receive(uploadData, size);
      }
      return handler.Finish(url);
    case Phase::kHandling:
      return MHD_YES;  // not while suspended; a stray call waits for the resume
    case Phase::kHandled:
      return handler.Deliver();
    case Phase::kAnswered:
      *uploadSize = 0;  // the rest of a refused body is read away
      return MHD_YES;
  }
  return MHD_NO;
}

// No exception may cross libmicrohttpd's C frames; one that reaches here
// (out of memory, say) costs this request only.
enum MHD_Result OnRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                          const char* version, const char* uploadData, size_t* uploadSize, void** context) {
  ServerState& state = *static_cast<ServerState*>(cls);
  try {
    return Serve(state, connection, url, method, version, uploadData, uploadSize, context);
  } catch (...) {
    syslog(LOG_ERR, "request failed inside the host");
  }
  auto* exchange = static_cast<Exchange*>(*context);
  if (!exchange || exchange->phase == Exchange::Phase::kAnswered || exchange->phase == Exchange::Phase::kHandling)
    return MHD_NO;
  try {
    return Handler(state, connection, method, exchange).Refuse(kHostUnknownError);
  } catch (...) {
    return MHD_NO;
  }
}

}  // namespace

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

// Event loops per listener by default: the parsing and writing of every
// connection's bytes is theirs, and the quick calls, so one per CPU the host
// may run on.
unsigned DefaultEventLoops() {
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 0)
    return static_cast<unsigned>(CPU_COUNT(&cpus));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

bool Server::Start(std::vector<Listener> listeners, std::string* error) {
  Stop();
  listeners_ = std::move(listeners);
  if (!options_.eventLoops) options_.eventLoops = DefaultEventLoops();
  std::string fitted;
  const DescriptorFit fit =
      FitDescriptorLimit(listeners_.size(), options_.maxConnections, options_.eventLoops, options_.threads, &fitted);
  if (!fitted.empty()) syslog(LOG_WARNING, "%s", fitted.c_str());
  options_.eventLoops = fit.loops;
  options_.maxConnections = fit.perListener;
  state_ = std::make_unique<ServerState>(dispatcher_, options_, listeners_.size());
  if (options_.token) state_->throttle.emplace(options_.throttle);
  if (!options_.webRoot.empty()) {
    state_->webRoot.emplace();
    if (!state_->webRoot->Open(options_.webRoot, error)) {
      Stop();
      return false;
    }
  }
  for (Listener& listener : listeners_) {
    // The host accepts connections itself and hands them over; the layer's
    // own limit only backs its counting up, loosely, since a connection the
    // host cut is counted there until it is gone. intptr_t is 32 bits wide
    // on a 32-bit target; the counts are bounded far below that by the
    // command line.
    std::vector<MHD_OptionItem> items = {
        {MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(&LogMhd), nullptr},
        {MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(2 * options_.maxConnections + 16), nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(options_.timeoutSeconds), nullptr},
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(options_.memoryLimit), nullptr},
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&RequestCompleted), state_.get()},
        {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&ConnectionNotice), state_.get()},
        {MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(&OnUri), state_.get()},
    };
    // One loop is the daemon's own thread; the layer warns of a pool of one.
    if (options_.eventLoops > 1)
      items.push_back({MHD_OPTION_THREAD_POOL_SIZE, static_cast<intptr_t>(options_.eventLoops), nullptr});
    unsigned tlsFlag = 0;
    if (listener.tls) {
      if (!HttpLayerHasTls() || options_.tlsCertPem.empty()) {
        *error = "cannot serve " + listener.name + " over HTTPS: " +
                 (options_.tlsCertPem.empty() ? "no certificate" : "the HTTP library was built without TLS");
        Stop();
        return false;
      }
      tlsFlag = MHD_USE_TLS;
      // The layer copies both into its TLS credentials at start.
      items.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(options_.tlsKeyPem.c_str())});
      items.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(options_.tlsCertPem.c_str())});
      items.push_back({MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char*>(kTlsPriorities)});
    }
    items.push_back({MHD_OPTION_END, 0, nullptr});
    state_->https.push_back(listener.tls);
    if (listener.tls) state_->table.HandshakesOn(state_->https.size() - 1);
    // The event loops hold every connection of the listener while it waits
    // for bytes or sends its answer; only a whole request of a kind that is
    // not quick takes a thread, one of the handler pool's.
    MHD_Daemon* daemon = MHD_start_daemon(
        MHD_USE_EPOLL | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_NO_LISTEN_SOCKET | MHD_ALLOW_SUSPEND_RESUME |
            MHD_USE_ITC | MHD_USE_ERROR_LOG | tlsFlag,
        0, nullptr, nullptr, &OnRequest, state_.get(), MHD_OPTION_ARRAY, items.data(), MHD_OPTION_END);
    if (!daemon) {
      *error = "cannot serve " + listener.name;
      Stop();
      return false;
    }
    daemons_.push_back(daemon);
    syslog(LOG_INFO, "listening on %s%s%s", listener.name.c_str(), listener.tls ? " (HTTPS)" : "",
           options_.token ? " (token required)" : "");
  }
  ServerState* state = state_.get();
  Acceptor::Hooks hooks;
  hooks.handOver = [this](Connection* conn) {
    sockaddr_storage peer = conn->peer;
    return MHD_add_connection(daemons_[conn->listener], conn->fd, reinterpret_cast<sockaddr*>(&peer),
                              conn->peerLength) == MHD_YES;
  };
  hooks.tick = [state](Clock::time_point now) {
    const std::vector<std::string> late =
        state->table.Sweep(now, std::chrono::seconds(state->options.timeoutSeconds));
    if (!late.empty()) {
      if (unsigned long more; state->lateLog.Allow(now, &more))
        LogHost(LOG_NOTICE, "closed the connection from %s: no whole request within its deadline (%u s for "
                "the headers, a body at %u bytes a second)%s", late.front().c_str(),
                state->options.headerTimeoutSeconds, state->options.bodyRate,
                LogThrottle::Since(more + late.size() - 1).c_str());
    }
    state->pool.Expire(now);
    state->held.Release(now);
    if (state->throttle) state->throttle->Flush(now);
  };
  hooks.release = [state](uint64_t id) {
    state->held.ReleaseNow(id);
    state->pool.Cancel(id);
  };
  hooks.plainOnTls = [state](const Connection& conn, std::string_view sent) {
    return PlainHttpOnTlsAnswer(sent, reinterpret_cast<const sockaddr*>(&conn.local), conn.localLength,
                                state->options.serverNames);
  };
  const uid_t self = geteuid();
  const gid_t group = options_.unixGroup == static_cast<gid_t>(-1) ? getegid() : options_.unixGroup;
  hooks.refusal = [this, state, self, group](int fd, size_t listener) -> const std::string* {
    static const std::string refused = Acceptor::RawAnswer(kHostCallerRefused, "403 Forbidden", "");
    if (!listeners_[listener].unixSocket) return nullptr;
    PeerCredentials peer;
    if (ReadPeerCredentials(fd, &peer) && PeerMayCall(peer, self, group)) return nullptr;
    if (unsigned long more; state->callerLog.Allow(Clock::now(), &more))
      LogHost(LOG_WARNING, "refused a caller on %s: uid %d (pid %d) is neither root nor in group %u%s",
              listeners_[listener].name.c_str(), static_cast<int>(peer.uid), static_cast<int>(peer.pid),
              static_cast<unsigned>(group), LogThrottle::Since(more).c_str());
    return &refused;
  };
  acceptor_ = std::make_unique<Acceptor>(listeners_, state_->table,
                                         std::chrono::seconds(options_.headerTimeoutSeconds), std::move(hooks));
  if (!acceptor_->Start(error)) {
    Stop();
    return false;
  }
  return true;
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
  for (MHD_Daemon* daemon : daemons_) MHD_stop_daemon(daemon);
  daemons_.clear();
  state_.reset();
}

}  // namespace quor::host
