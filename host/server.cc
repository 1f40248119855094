#include "server.h"

#include <fcntl.h>
#include <microhttpd.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstring>
#include <memory>

#include "token.h"

namespace quor::host {

namespace {

using Clock = std::chrono::steady_clock;

// One HTTP request, from its first callback to its completion.
struct Exchange {
  Clock::time_point start = Clock::now();
  std::string body;
  bool tooLarge = false;
  bool answered = false;
};

// Client-chosen names reach the log only as harmless, bounded text.
std::string LogSafe(const std::string& text) {
  constexpr size_t kMax = 64;
  std::string out;
  for (char c : text.substr(0, kMax)) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '_' || c == '-';
    out += plain ? c : '?';
  }
  if (text.size() > kMax) out += "...";
  return out.empty() ? "-" : out;
}

enum MHD_Result CollectField(void* cls, enum MHD_ValueKind, const char* key, size_t keySize,
                             const char* value, size_t valueSize) {
  static_cast<std::vector<Field>*>(cls)->emplace_back(
      std::string(key, keySize), value ? std::string(value, valueSize) : std::string());
  return MHD_YES;
}

void LogMhd(void*, const char* format, va_list args) { vsyslog(LOG_WARNING, format, args); }

void RequestCompleted(void*, MHD_Connection*, void** context, enum MHD_RequestTerminationCode) {
  delete static_cast<Exchange*>(*context);
  *context = nullptr;
}

class Handler {
 public:
  Handler(const Server& server, MHD_Connection* connection, const char* httpMethod, Exchange* exchange)
      : server_(server), connection_(connection), httpMethod_(httpMethod), exchange_(exchange) {}

  // Checks that need no body, on the first callback.
  enum MHD_Result Admit(const char* url) {
    if (std::strcmp(url, kEntryPath) != 0) return Refuse(kHostNotFound);
    if (httpMethod_ != "GET" && httpMethod_ != "POST") return Refuse(kHostUnsupported, 405);
    const ServerOptions& options = server_.options();
    if (options.token &&
        !AuthorizationMatches(MHD_lookup_connection_value(connection_, MHD_HEADER_KIND,
                                                          MHD_HTTP_HEADER_AUTHORIZATION),
                              *options.token))
      return Refuse(kHostUnauthorized);
    if (const char* length = MHD_lookup_connection_value(connection_, MHD_HEADER_KIND,
                                                         MHD_HTTP_HEADER_CONTENT_LENGTH)) {
      char* end = nullptr;
      errno = 0;
      const unsigned long long value = std::strtoull(length, &end, 10);
      if (errno == ERANGE || value > options.maxBody) return Refuse(kHostTooLarge);
    }
    return MHD_YES;
  }

  // Takes a piece of the body; past the limit the rest is dropped.
  enum MHD_Result Receive(const char* data, size_t size) {
    if (exchange_->tooLarge || exchange_->body.size() + size > server_.options().maxBody) {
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
    MHD_get_connection_values_n(connection_, MHD_GET_ARGUMENT_KIND, &CollectField, &raw.queryFields);
    if (const char* type = MHD_lookup_connection_value(connection_, MHD_HEADER_KIND,
                                                       MHD_HTTP_HEADER_CONTENT_TYPE))
      raw.contentType = type;
    raw.body = std::move(exchange_->body);

    ApiCall call;
    std::string why;
    const HostCode parsed = ParseRequest(raw, &call, &why);
    if (parsed != kHostOk) {
      syslog(LOG_NOTICE, "refused request: %s", why.c_str());
      return Answer(HostFailure(parsed), LogSafe(FirstField(raw, "api")),
                    LogSafe(FirstField(raw, "method")), 0);
    }
    return Answer(server_.dispatcher().Dispatch(call), LogSafe(call.api), LogSafe(call.method),
                  call.version);
  }

  enum MHD_Result Refuse(HostCode code, unsigned status = 0) {
    Outcome outcome = HostFailure(code);
    if (status) outcome.httpStatus = status;
    return Answer(outcome, LogSafe(QueryValue("api")), LogSafe(QueryValue("method")), 0);
  }

 private:
  std::string QueryValue(const char* name) const {
    const char* value = MHD_lookup_connection_value(connection_, MHD_GET_ARGUMENT_KIND, name);
    return value ? value : "";
  }

  static std::string FirstField(const RawRequest& raw, const char* name) {
    for (const Field& field : raw.queryFields)
      if (field.first == name) return field.second;
    return "";
  }

  enum MHD_Result Answer(const Outcome& outcome, const std::string& api, const std::string& method,
                         int32_t version) {
    exchange_->answered = true;
    const std::string body = WriteJson(outcome.envelope) + "\n";
    MHD_Response* response = MHD_create_response_from_buffer(
        body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (!response) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "application/json; charset=utf-8");
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    if (outcome.httpStatus == 401) MHD_add_response_header(response, MHD_HTTP_HEADER_WWW_AUTHENTICATE, "Bearer");
    if (outcome.httpStatus == 405) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, POST");
    const enum MHD_Result queued = MHD_queue_response(connection_, outcome.httpStatus, response);
    MHD_destroy_response(response);

    const double ms =
        std::chrono::duration<double, std::milli>(Clock::now() - exchange_->start).count();
    syslog(LOG_INFO, "%s api=%s version=%d method=%s code=%d http=%u %.1f ms",
           LogSafe(httpMethod_).c_str(), api.c_str(), version, method.c_str(), outcome.code,
           outcome.httpStatus, ms);
    return queued;
  }

  const Server& server_;
  MHD_Connection* connection_;
  std::string httpMethod_;
  Exchange* exchange_;
};

enum MHD_Result Serve(const Server& server, MHD_Connection* connection, const char* url,
                      const char* method, const char* uploadData, size_t* uploadSize, void** context) {
  auto* exchange = static_cast<Exchange*>(*context);
  if (!exchange) {
    exchange = new Exchange;
    *context = exchange;
    return Handler(server, connection, method, exchange).Admit(url);
  }
  Handler handler(server, connection, method, exchange);
  if (*uploadSize) {
    const size_t size = *uploadSize;
    *uploadSize = 0;
    return exchange->answered ? MHD_YES : handler.Receive(uploadData, size);
  }
  return exchange->answered ? MHD_YES : handler.Finish();
}

// No exception may cross libmicrohttpd's C frames; one that reaches here
// (out of memory, say) costs this request only.
enum MHD_Result OnRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                          const char*, const char* uploadData, size_t* uploadSize, void** context) {
  const Server& server = *static_cast<const Server*>(cls);
  try {
    return Serve(server, connection, url, method, uploadData, uploadSize, context);
  } catch (...) {
    syslog(LOG_ERR, "request failed inside the host");
  }
  auto* exchange = static_cast<Exchange*>(*context);
  if (!exchange || exchange->answered) return MHD_NO;
  try {
    return Handler(server, connection, method, exchange).Refuse(kHostUnknownError);
  } catch (...) {
    return MHD_NO;
  }
}

}  // namespace

Server::Server(const Dispatcher& dispatcher, ServerOptions options)
    : dispatcher_(dispatcher), options_(std::move(options)) {}

Server::~Server() { Stop(); }

bool Server::Start(std::vector<Listener> listeners, std::string* error) {
  Stop();
  listeners_ = std::move(listeners);
  for (Listener& listener : listeners_) {
    // Per-address counting means nothing on a Unix socket.
    const unsigned perIp = listener.unixSocket ? 0 : options_.perIpConnections;
    MHD_OptionItem items[] = {
        {MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(&LogMhd), nullptr},
        {MHD_OPTION_LISTEN_SOCKET, listener.fd, nullptr},
        {MHD_OPTION_THREAD_POOL_SIZE, options_.threads, nullptr},
        {MHD_OPTION_CONNECTION_LIMIT, options_.maxConnections, nullptr},
        {MHD_OPTION_PER_IP_CONNECTION_LIMIT, perIp, nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, options_.timeoutSeconds, nullptr},
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(options_.memoryLimit), nullptr},
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&RequestCompleted), nullptr},
        {MHD_OPTION_END, 0, nullptr},
    };
    MHD_Daemon* daemon = MHD_start_daemon(MHD_USE_AUTO_INTERNAL_THREAD | MHD_USE_ERROR_LOG, 0,
                                          nullptr, nullptr, &OnRequest, this, MHD_OPTION_ARRAY,
                                          items, MHD_OPTION_END);
    if (!daemon) {
      *error = "cannot serve " + listener.name;
      Stop();
      return false;
    }
    daemons_.push_back(daemon);
    syslog(LOG_INFO, "listening on %s%s", listener.name.c_str(), options_.token ? " (token required)" : "");
  }
  return true;
}

void Server::Stop() {
  for (size_t i = 0; i < daemons_.size(); ++i) {
    MHD_stop_daemon(daemons_[i]);
    listeners_[i].fd = -1;  // the daemon closed it
  }
  daemons_.clear();
  CloseListeners(&listeners_);
}

}  // namespace quor::host
