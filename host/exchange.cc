#include "exchange.h"

#include <strings.h>
#include <syslog.h>

#include <chrono>
#include <cstring>
#include <iterator>
#include <new>
#include <optional>

#include "audit.h"
#include "browser_guard.h"
#include "framing.h"
#include "journal.h"
#include "net_text.h"
#include "request.h"
#include "token.h"

namespace quor::host {

namespace {

// One HTTP request, from its first callback to its completion.
struct Exchange {
  enum class Phase {
    kNew,       // no callback yet
    kReceiving, // headers admitted; the body, if any, arriving
    kFile,      // a page file, served at the final callback
    kQueued,    // suspended, its call queued for a handler thread or run there
    kRunning,   // a quick call run on its event loop, or suspended for a sign-in's check
    kHeld,      // suspended, its refusal held back a while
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
  Caller caller;                    // from the first callback on
  bool session = false;             // on the session path
  std::string account;              // signing in
  std::optional<SignInResult> signIn;  // kHandled: a sign-in's check
  std::string setCookie;            // on the answer
};

// What the connection table holds of a connection in each phase of its
// request, read top to bottom; none: the table's state stays as it was.
struct Step {
  Exchange::Phase phase;
  std::optional<ConnState> state;
};
constexpr Step kLife[] = {
    {Exchange::Phase::kNew, std::nullopt},               // the request line only (RequestBegun)
    {Exchange::Phase::kReceiving, ConnState::kReceiving},  // with the body's share of the deadline
    {Exchange::Phase::kFile, std::nullopt},              // the header block's deadline runs on
    {Exchange::Phase::kQueued, ConnState::kQueued},      // a handler thread's start makes it kHandling
    {Exchange::Phase::kRunning, ConnState::kHandling},
    {Exchange::Phase::kHeld, ConnState::kHeld},
    {Exchange::Phase::kHandled, std::nullopt},           // resumed: as the phase before left it
    {Exchange::Phase::kAnswered, ConnState::kAnswering},
};
constexpr bool InPhaseOrder() {
  for (size_t i = 0; i < std::size(kLife); ++i)
    if (static_cast<size_t>(kLife[i].phase) != i) return false;
  return true;
}
static_assert(InPhaseOrder() && std::size(kLife) == static_cast<size_t>(Exchange::Phase::kAnswered) + 1,
              "kLife holds every phase, in order");

// The one way a request changes phase: its connection's entry (null when the
// layer never named the connection) follows by kLife. `bodyAllowance`: the
// body's time past the header deadline, for kReceiving.
void Enter(ServerState& state, Connection* entry, Exchange& exchange, Exchange::Phase phase,
           Clock::duration bodyAllowance = {}) {
  exchange.phase = phase;
  const std::optional<ConnState> next = kLife[static_cast<size_t>(phase)].state;
  if (!entry || !next) return;
  if (*next == ConnState::kReceiving)
    state.table.Receiving(entry, bodyAllowance);
  else
    state.table.Set(entry, *next);
}

// Whether the request's connection is suspended, or its call runs on the
// event loop: no callback is to act on it meanwhile.
bool Away(Exchange::Phase phase) {
  return phase == Exchange::Phase::kQueued || phase == Exchange::Phase::kRunning || phase == Exchange::Phase::kHeld;
}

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

Connection* TableEntryOf(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info ? static_cast<Connection*>(info->socket_context) : nullptr;
}

enum MHD_Result CollectHeader(void* cls, enum MHD_ValueKind, const char* key, size_t keySize, const char* value,
                              size_t valueSize) {
  static_cast<std::vector<HeaderLine>*>(cls)->push_back(
      {std::string_view(key ? key : "", keySize), std::string_view(value ? value : "", valueSize)});
  return MHD_YES;
}

}  // namespace

// Called with the request target as sent, before the HTTP layer splits and
// decodes it; what it returns is the request's context.
void* OnUri(void* cls, const char* uri, MHD_Connection* connection) {
  // No longer idle: a stop lets this request finish.
  if (Connection* entry = TableEntryOf(connection)) static_cast<ServerState*>(cls)->table.RequestBegun(entry);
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

void LogMhd(void*, const char* format, va_list args) { vsyslog(LOG_WARNING, format, args); }

void RequestCompleted(void* cls, MHD_Connection* connection, void** context, enum MHD_RequestTerminationCode) {
  auto& state = *static_cast<ServerState*>(cls);
  // The next request's header block is awaited from now on; once the stop
  // has begun, by no one: an answer queued before it kept the connection.
  if (Connection* entry = TableEntryOf(connection)) {
    state.table.KeptAlive(entry, Clock::now() + std::chrono::seconds(state.options.headerTimeoutSeconds));
    if (state.stopping) state.table.CutIdle(entry);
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
    if (const MHD_ConnectionInfo* tls = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_GNUTLS_SESSION))
      if (tls->tls_session) state.tickets.EnableOn(static_cast<gnutls_session_t>(tls->tls_session));
    return;
  }
  auto* entry = static_cast<Connection*>(*socketContext);
  if (!entry) return;
  *socketContext = nullptr;
  state.table.Closed(entry);
}

namespace {

// `fingerprint`: the certificate's, on HTTPS; null on plain HTTP.
void AddSafetyHeaders(MHD_Response* response, const std::string* fingerprint) {
  for (const SafetyHeader& header : kSafetyHeaders) MHD_add_response_header(response, header.name, header.value);
  if (!fingerprint) return;
  MHD_add_response_header(response, kHstsHeader.name, kHstsHeader.value);
  if (!fingerprint->empty()) MHD_add_response_header(response, kFingerprintHeader, fingerprint->c_str());
}

// The policy of one request, for one callback of the HTTP layer.
class RequestPolicy {
 public:
  RequestPolicy(ServerState& state, MHD_Connection* connection, const char* httpMethod, Exchange* exchange)
      : state_(state), layerConnection_(connection), entry_(TableEntryOf(connection)), httpMethod_(httpMethod),
        exchange_(exchange) {}

  // Checks that need no body, on the first callback; the framing before
  // anything that reads the headers but the token. Without the token nothing is
  // revealed, not even which paths or methods exist, but the page files:
  // they hold no secret, and the page is how a browser asks for it.
  enum MHD_Result Admit(const char* url, const char* version) {
    const ServerOptions& options = state_.options;
    const bool entry = std::strcmp(url, kEntryPath) == 0;
    const bool session = exchange_->session = std::strcmp(url, kSessionPath) == 0;
    const bool health = std::strcmp(url, kHealthPath) == 0, metrics = std::strcmp(url, kMetricsPath) == 0;
    // Who calls, decided here alone. The session path is how a browser
    // signs in, so it needs no credential; a wrong token is a guess there too.
    const char* authorization = Header(MHD_HTTP_HEADER_AUTHORIZATION);
    const Caller& caller = exchange_->caller =
        state_.access.Identify(authorization, Header(MHD_HTTP_HEADER_COOKIE), Clock::now());
    using Via = Caller::Via;
    if (caller.via != Via::kNobody && caller.via != Via::kOpen) {
      if (entry_) state_.table.Trust(entry_);
    } else if (caller.via == Via::kNobody &&
               (entry || metrics || (session ? authorization != nullptr : !health && !IsPageFile(url)))) {
      return RefuseToken(authorization != nullptr);
    }
    std::vector<HeaderLine> headers;
    MHD_get_connection_values_n(layerConnection_, MHD_HEADER_KIND, &CollectHeader, &headers);
    const FramingVerdict framing = CheckFraming(version ? version : "", headers);
    if (framing.code != kHostOk) return Refuse(framing.code, framing.status, framing.reason);
    if (const char* host = Header(MHD_HTTP_HEADER_HOST); !HostAllowed(host)) {
      Notice("refused request from %s: Host %s is not one of this host's names", Client().c_str(),
             LogField(host).c_str());
      return Refuse(kHostMisdirected);
    }
    if (health || metrics) return health ? Health() : Metrics();
    if (!entry && !session) {
      if (!state_.webRoot) return Refuse(kHostNotFound);
      if (httpMethod_ != "GET" && httpMethod_ != "HEAD") {
        exchange_->allow = "GET, HEAD";
        return Refuse(kHostUnsupported, 405);
      }
      // Answered at the last callback, once the request is whole, so that
      // the connection stays open for the page's next file.
      Enter(state_, entry_, *exchange_, Exchange::Phase::kFile);
      return MHD_YES;
    }
    if (httpMethod_ != "GET" && httpMethod_ != "POST" && (!session || httpMethod_ != "DELETE")) {
      if (session) exchange_->allow = "GET, POST, DELETE";
      return Refuse(kHostUnsupported, 405);
    }
    // A cookie goes with whatever its browser sends: such a request, and a
    // sign-in, must show that the page itself sent it.
    const bool ambient = caller.via == Via::kSession || (session && caller.via != Via::kToken &&
                                                         caller.via != Via::kTokenFile);
    if ((ambient ? CookieRequestCrossSite : IsCrossSite)(Header("Sec-Fetch-Site"), Header(MHD_HTTP_HEADER_ORIGIN),
                                                         Header(MHD_HTTP_HEADER_HOST), Https())) {
      Notice("refused request from %s: sent by a page of another site", Client().c_str());
      return Refuse(kHostCrossSite);
    }
    state_.access.Used(caller, Clock::now());
    // The body's share of the request's deadline, at the slowest rate
    // allowed; a chunked body may be as long as the limit.
    unsigned long long length = Header(MHD_HTTP_HEADER_TRANSFER_ENCODING) ? options.maxBody : 0;
    if (const char* given = Header(MHD_HTTP_HEADER_CONTENT_LENGTH)) {
      uint64_t value = 0;
      // Decimal digits by the framing rule; any more than the limit is too large.
      if (!ParseDecimal(given, options.maxBody, &value)) return Refuse(kHostTooLarge);
      length = value;
    }
    Enter(state_, entry_, *exchange_, Exchange::Phase::kReceiving,
          std::chrono::milliseconds(length * 1000 / std::max(1u, options.bodyRate)));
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
    if (exchange_->session) return SessionRequest();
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
    const Caller& caller = exchange_->caller;
    if (!state_.access.MayCall(caller, parsedCall.method)) {
      Audit("refused " + caller.Who() + " (" + RoleName(caller.role) + ") from " + Client() + ": " + exchange_->api +
            " " + exchange_->method + " needs an administrator or a read-write token");
      return Answer(HostFailure(kHostForbidden), exchange_->api, exchange_->method, exchange_->version);
    }
    InlineKind* kind = state_.quickCalls.KindOf(parsedCall.api, parsedCall.method);
    if (kind && kind->RunsInline()) {
      Enter(state_, entry_, *exchange_, Exchange::Phase::kRunning);
      return RunInline(kind, std::move(parsedCall));
    }
    // Waiting for a thread, it holds no place another connection needs: a
    // flood of slow calls queued cannot fill the budgets.
    Enter(state_, entry_, *exchange_, Exchange::Phase::kQueued);
    auto call = std::make_shared<ApiCall>(std::move(parsedCall));
    MHD_suspend_connection(layerConnection_);
    ServerState* state = &state_;
    MHD_Connection* layerConnection = layerConnection_;
    Exchange* exchange = exchange_;
    Connection* entry = entry_;
    HandlerPool::Job job;
    job.address = Client();
    job.kind = call->api + " " + call->method;
    job.id = entry ? entry->id : 0;
    // The exchange, and the connection's entry, live until the connection,
    // resumed, completes it.
    job.run = [state, layerConnection, exchange, call, kind, entry, who = caller.Who(), client = job.address] {
      // One that gave its place meanwhile is not handled: its answer goes
      // nowhere.
      if (!entry || state->table.StartHandling(entry)) {
        const auto dispatch = [&] {
          exchange->outcome = DispatchAudited(state->dispatcher, std::move(*call), who, client,
                                              state->options.access.readMethods);
        };
        if (kind)
          kind->RunOnThread(dispatch);
        else
          dispatch();
      } else {
        exchange->outcome = HostFailure(kHostBusy);
      }
      Enter(*state, entry, *exchange, Exchange::Phase::kHandled);
      MHD_resume_connection(layerConnection);
    };
    job.refuse = [state, layerConnection, exchange, entry, address = job.address,
                  kind = job.kind](bool displaced) {
      exchange->outcome = HostFailure(kHostBusy);
      Enter(*state, entry, *exchange, Exchange::Phase::kHandled);
      if (unsigned long more; !displaced && state->busyLog.Allow(Clock::now(), &more))
        LogEvent(kMessageRefused, LOG_WARNING, "handlers busy: answered 503 to %s for %s%s", address.c_str(), LogField(kind).c_str(),
                LogThrottle::Since(more).c_str());
      MHD_resume_connection(layerConnection);
    };
    state_.pool.Submit(std::move(job));
    return MHD_YES;
  }

  // A quick call, run here on the event loop: no hand-off to a thread and
  // back, no suspend and resume.
  enum MHD_Result RunInline(InlineKind* kind, ApiCall call) {
    kind->Run([&] {
      exchange_->outcome = DispatchAudited(state_.dispatcher, std::move(call), exchange_->caller.Who(), Client(),
                                           state_.options.access.readMethods);
    });
    Enter(state_, entry_, *exchange_, Exchange::Phase::kHandled);
    return Deliver();
  }

  enum MHD_Result Deliver() {
    if (exchange_->signIn) return SignedIn();
    closeAfter_ = exchange_->closeAfter;
    return Answer(exchange_->outcome, exchange_->api, exchange_->method, exchange_->version);
  }

  // A wrong token's answer is held back as the throttle says, and past its
  // count is 429; no token at all guesses nothing and is answered at once,
  // and a Unix-socket caller was vouched for by the kernel already.
  enum MHD_Result RefuseToken(bool shown) {
    const std::string client = Client();
    if (!shown || !state_.throttle || client == "unix") return Refuse(kHostUnauthorized);
    exchange_->api = LogField(QueryField(exchange_->query, "api"));
    exchange_->method = LogField(QueryField(exchange_->query, "method"));
    return HoldRefusal(state_.throttle->Failed(client, Clock::now()));
  }

  // A refused guess, a wrong token's or a wrong password's: answered 401,
  // or 429 past its count, after the throttle's wait.
  enum MHD_Result HoldRefusal(const SignInThrottle::Verdict& verdict) {
    if (entry_) state_.table.Guessed(entry_);
    const Clock::time_point now = Clock::now();
    const HostCode code = verdict.refuse ? kHostSignInThrottled : kHostUnauthorized;
    exchange_->retryAfter = verdict.retryAfter;
    if (verdict.delay.count() <= 0) return Refuse(code);
    // It is the first a new connection displaces from a full listener.
    exchange_->outcome = HostFailure(code);
    exchange_->closeAfter = true;
    exchange_->signIn.reset();
    state_.counts.Delayed();
    return Hold(now + verdict.delay) ? MHD_YES : Refuse(code);
  }

  // Holds the exchange's answer, its outcome set, until `due`: the
  // connection waits suspended in its event loop, holding no thread, and may
  // give its place meanwhile. False when stopping: answer at once instead.
  bool Hold(Clock::time_point due) {
    Enter(state_, entry_, *exchange_, Exchange::Phase::kHeld);
    ServerState* state = &state_;
    MHD_Connection* layerConnection = layerConnection_;
    Exchange* exchange = exchange_;
    Connection* entry = entry_;
    return state_.held.Hold(
        entry ? entry->id : 0, due, [layerConnection] { MHD_suspend_connection(layerConnection); },
        [state, layerConnection, exchange, entry] {
          Enter(*state, entry, *exchange, Exchange::Phase::kHandled);
          MHD_resume_connection(layerConnection);
        });
  }

  // Answers before the body is read; the connection is closed after it, since
  // what follows on it is of unknown framing.
  enum MHD_Result Refuse(HostCode code, unsigned status = 0, const std::string& reason = "") {
    Outcome outcome = HostFailure(code, reason);
    if (status) outcome.httpStatus = status;
    if (!reason.empty()) Notice("refused request from %s: %s", Client().c_str(), reason.c_str());
    closeAfter_ = true;
    return Answer(outcome, exchange_->api.empty() ? LogField(QueryField(exchange_->query, "api")) : exchange_->api,
                  exchange_->method.empty() ? LogField(QueryField(exchange_->query, "method")) : exchange_->method,
                  0);
  }

  // The session path, its request whole: who calls, a sign-out, or a
  // sign-in, whose check goes to a thread of its own.
  enum MHD_Result SessionRequest() {
    const std::string type = Header(MHD_HTTP_HEADER_CONTENT_TYPE) ? Header(MHD_HTTP_HEADER_CONTENT_TYPE) : "";
    SessionAsk ask = ParseSessionAsk(httpMethod_, type, &exchange_->body);
    const Caller& caller = exchange_->caller;
    const AccessOptions& options = state_.options.access;
    exchange_->api = "-";
    using Kind = SessionAsk::Kind;
    exchange_->method = ask.kind == Kind::kWho ? "session" : ask.kind == Kind::kSignOut ? "sign-out" : "sign-in";
    switch (ask.kind) {
      case Kind::kMalformed:
      case Kind::kUnsupported:
        return Answer(HostFailure(ask.kind == Kind::kMalformed ? kHostBadRequest : kHostUnsupported, ask.why),
                      exchange_->api, exchange_->method, 0);
      case Kind::kWho:
      case Kind::kSignOut: {
        Outcome outcome;
        if (ask.kind == Kind::kSignOut) state_.access.SignOut(caller, Client());
        if (caller.endedSession || ask.kind == Kind::kSignOut) exchange_->setCookie = SessionCookieHeader("");
        outcome.envelope = SuccessEnvelope(CallerData(ask.kind == Kind::kSignOut && caller.via == Caller::Via::kSession
                                                          ? Caller() : caller, options));
        return Answer(outcome, exchange_->api, exchange_->method, 0);
      }
      case Kind::kSignIn:
        break;
    }
    if (!state_.signIns) return Answer(HostFailure(kHostNotFound, "this host takes no password sign-in"),
                                       exchange_->api, exchange_->method, 0);
    exchange_->account = ask.account;
    const Clock::time_point now = Clock::now();
    // Refused unasked: a name PAM is not given, no password, or too many wrong ones.
    if (!AccountNameValid(ask.account) || ask.password.empty())
      return HoldRefusal(state_.access.RefusePassword(LogField(ask.account), Client(), "no valid account or password",
                                                      now));
    if (state_.access.PasswordsRefused(ask.account, Client(), now))
      return HoldRefusal(state_.access.RefusePassword(ask.account, Client(), "", now));
    Enter(state_, entry_, *exchange_, Exchange::Phase::kRunning);
    MHD_suspend_connection(layerConnection_);
    Access* access = &state_.access;
    ServerState* state = &state_;
    MHD_Connection* layerConnection = layerConnection_;
    Exchange* exchange = exchange_;
    Connection* entry = entry_;
    state_.signIns->Submit(
        Client(), ask.account,
        // A copy: the parsed request wipes its own as it goes.
        [access, account = ask.account, password = ask.password, client = Client()]() mutable {
          SignInResult result;
          result.verdict = access->CheckPassword(account, password, client, &result.role);
          explicit_bzero(password.data(), password.size());
          return result;
        },
        // The exchange lives until the connection, resumed, completes it.
        [state, layerConnection, exchange, entry](const SignInResult& result) {
          exchange->signIn = result;
          Enter(*state, entry, *exchange, Exchange::Phase::kHandled);
          MHD_resume_connection(layerConnection);
        });
    return MHD_YES;
  }

  // A sign-in's check has ended: a session, or the answer of a wrong password.
  enum MHD_Result SignedIn() {
    const SignInResult result = *exchange_->signIn;
    exchange_->signIn.reset();
    const Clock::time_point now = Clock::now();
    if (result.busy) {
      Notice("sign-in of %s from %s not checked: no PAM conversation free or answered in time",
             LogField(exchange_->account).c_str(), Client().c_str());
      return Answer(HostFailure(kHostBusy), exchange_->api, exchange_->method, 0);
    }
    if (!result.verdict.ok)
      return HoldRefusal(state_.access.RefusePassword(exchange_->account, Client(), result.verdict.reason, now));
    std::string id, error;
    if (!state_.access.BeginSession(exchange_->account, result.role, Client(), now, &id, &error)) {
      LogHost(LOG_ERR, "sign-in of %s: %s", exchange_->account.c_str(), error.c_str());
      return Answer(HostFailure(kHostUnknownError), exchange_->api, exchange_->method, 0);
    }
    exchange_->setCookie = SessionCookieHeader(id);
    explicit_bzero(id.data(), id.size());
    Caller signedIn;
    signedIn.via = Caller::Via::kSession;
    signedIn.name = exchange_->account;
    signedIn.role = result.role;
    Outcome outcome;
    outcome.envelope = SuccessEnvelope(CallerData(signedIn, state_.options.access));
    return Answer(outcome, exchange_->api, exchange_->method, 0);
  }

 private:
  const char* Header(const char* name) const {
    return MHD_lookup_connection_value(layerConnection_, MHD_HEADER_KIND, name);
  }

  // A line a client can cause, so one a flood would repeat.
  template <typename... Args>
  void Notice(const char* format, Args... args) {
    unsigned long more;
    if (!state_.refusedLog.Allow(Clock::now(), &more)) return;
    std::string line = format;
    line += "%s";
    LogEvent(kMessageRefused, LOG_NOTICE, line.c_str(), args..., LogThrottle::Since(more).c_str());
  }

  bool HostAllowed(const char* host) const {
    ConnectionTable::Facts facts;
    if (entry_) facts = state_.table.FactsOf(entry_);
    return quor::host::HostAllowed(host, facts.localLength ? reinterpret_cast<const sockaddr*>(&facts.local) : nullptr,
                                   facts.localLength, state_.options.serverNames);
  }

  std::string Client() const { return entry_ ? state_.table.FactsOf(entry_).address : "unknown"; }

  bool Https() const { return entry_ && entry_->listener < state_.https.size() && state_.https[entry_->listener]; }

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
    Enter(state_, entry_, *exchange_, Exchange::Phase::kAnswered);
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
    const enum MHD_Result queued = MHD_queue_response(layerConnection_, status, response);
    MHD_destroy_response(response);
    AccessRecord record = Record(status);
    record.file = LogField(url);
    Finished(record);
    return queued;
  }

  // Up or not, for a load balancer or a monitor: nothing about the settings.
  enum MHD_Result Health() {
    if (httpMethod_ != "GET" && httpMethod_ != "HEAD") {
      exchange_->allow = "GET, HEAD";
      return Refuse(kHostUnsupported, 405);
    }
    const bool up = !state_.stopping;
    return Text(up ? MHD_HTTP_OK : MHD_HTTP_SERVICE_UNAVAILABLE, up ? "up\n" : "stopping\n", "text/plain; charset=utf-8",
                kHealthPath);
  }

  enum MHD_Result Metrics() {
    if (httpMethod_ != "GET" && httpMethod_ != "HEAD") {
      exchange_->allow = "GET, HEAD";
      return Refuse(kHostUnsupported, 405);
    }
    const HandlerPool::Load load = state_.pool.CurrentLoad();
    LoadFigures figures;
    figures.threads = load.threads;
    figures.running = load.running;
    figures.queued = load.queued;
    figures.connections = state_.table.OpenCount();
    return Text(MHD_HTTP_OK, MetricsText(state_.counts, figures), kMetricsContentType, kMetricsPath);
  }

  // An answer of the host's own, not a call's; `path` for the access line.
  enum MHD_Result Text(unsigned status, const std::string& body, const char* type, const char* path) {
    Enter(state_, entry_, *exchange_, Exchange::Phase::kAnswered);
    MHD_Response* response =
        MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (!response) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    AddSafetyHeaders(response, Fingerprint());
    if (state_.stopping) MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    const enum MHD_Result queued = MHD_queue_response(layerConnection_, status, response);
    MHD_destroy_response(response);
    AccessRecord record = Record(status);
    record.file = path;
    Finished(record);
    return queued;
  }

  // Every answer ends here: its access line, and its count.
  void Finished(const AccessRecord& record) {
    state_.counts.Count(record.httpStatus, record.code);
    LogRequest(record);
  }

  enum MHD_Result Answer(const Outcome& outcome, const std::string& api, const std::string& method,
                         int32_t version) {
    Enter(state_, entry_, *exchange_, Exchange::Phase::kAnswered);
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
    if (!exchange_->setCookie.empty())
      MHD_add_response_header(response, MHD_HTTP_HEADER_SET_COOKIE, exchange_->setCookie.c_str());
    const enum MHD_Result queued = MHD_queue_response(layerConnection_, outcome.httpStatus, response);
    MHD_destroy_response(response);

    AccessRecord record = Record(outcome.httpStatus);
    record.api = api;
    record.method = method;
    record.version = version;
    record.code = outcome.code;
    Finished(record);
    return queued;
  }

  // The access line's fields that every answer has.
  AccessRecord Record(unsigned httpStatus) const {
    AccessRecord record;
    record.client = Client();
    record.httpMethod = LogField(httpMethod_);
    record.httpStatus = httpStatus;
    record.milliseconds = std::chrono::duration<double, std::milli>(Clock::now() - exchange_->start).count();
    const Caller& caller = exchange_->caller;
    if (caller.via != Caller::Via::kNobody && caller.via != Caller::Via::kOpen) {
      // "token NAME", "account NAME": the name made log-safe, the kind as it is.
      const std::string who = caller.Who();
      record.caller = who.substr(0, who.size() - caller.name.size()) + LogSafe(caller.name);
    }
    return record;
  }

  ServerState& state_;
  MHD_Connection* layerConnection_;  // the HTTP layer's
  Connection* entry_;  // the connection table's; null only if the layer never named the connection
  std::string httpMethod_;
  Exchange* exchange_;
  bool closeAfter_ = false;
};

enum MHD_Result Serve(ServerState& state, MHD_Connection* connection, const char* url, const char* method,
                      const char* version, const char* uploadData, size_t* uploadSize, void** context) {
  auto* exchange = static_cast<Exchange*>(*context);
  if (!exchange) return MHD_NO;  // out of memory in OnUri
  RequestPolicy policy(state, connection, method, exchange);
  using Phase = Exchange::Phase;
  switch (exchange->phase) {
    case Phase::kNew:
      return policy.Admit(url, version);
    case Phase::kReceiving:
    case Phase::kFile:
      if (*uploadSize) {
        const size_t size = *uploadSize;
        *uploadSize = 0;
        return policy.Receive(uploadData, size);
      }
      return policy.Finish(url);
    case Phase::kQueued:
    case Phase::kRunning:
    case Phase::kHeld:
      return MHD_YES;  // not while suspended; a stray call waits for the resume
    case Phase::kHandled:
      return policy.Deliver();
    case Phase::kAnswered:
      *uploadSize = 0;  // the rest of a refused body is read away
      return MHD_YES;
  }
  return MHD_NO;
}

}  // namespace

// No exception may cross libmicrohttpd's C frames; one that reaches here
// (out of memory, say) costs this request only.
enum MHD_Result OnRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                          const char* version, const char* uploadData, size_t* uploadSize, void** context) {
  ServerState& state = *static_cast<ServerState*>(cls);
  const BusyScope busy("an event loop");
  try {
    return Serve(state, connection, url, method, version, uploadData, uploadSize, context);
  } catch (...) {
    syslog(LOG_ERR, "request failed inside the host");
  }
  auto* exchange = static_cast<Exchange*>(*context);
  if (!exchange || exchange->phase == Exchange::Phase::kAnswered || Away(exchange->phase))
    return MHD_NO;
  try {
    return RequestPolicy(state, connection, method, exchange).Refuse(kHostUnknownError);
  } catch (...) {
    return MHD_NO;
  }
}

}  // namespace quor::host
