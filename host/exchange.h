// One request's life on its connection: the HTTP layer's callbacks, the
// request policy, and what they share with the server that registers them.
#ifndef QUOR_HOST_EXCHANGE_H
#define QUOR_HOST_EXCHANGE_H

#include <microhttpd.h>

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "access.h"
#include "access_log.h"
#include "connections.h"
#include "dispatch.h"
#include "handler_pool.h"
#include "held_answers.h"
#include "quick_calls.h"
#include "server_options.h"
#include "sign_in.h"
#include "sign_in_throttle.h"
#include "metrics.h"
#include "static_files.h"
#include "tls_resumption.h"
#include "watchdog.h"

namespace quor::host {

/// What the daemons' callbacks share, for as long as the server serves.
struct ServerState {
  ServerState(const Dispatcher& dispatcher, const ServerOptions& options, size_t listeners)
      : dispatcher(dispatcher), options(options), quickCalls(dispatcher, options.inlineMethods),
        table(listeners, options.maxConnections, options.perIpConnections),
        pool(options.threads, std::chrono::milliseconds(options.queueWaitMs)), access(options.token, options.access) {
    if (options.access.passwords)
      signIns = std::make_unique<SignInQueue>(options.access.pamThreads, options.access.pamQueueWait,
                                              options.access.pamTimeout);
  }

  const Dispatcher& dispatcher;
  const ServerOptions& options;
  QuickCalls quickCalls;
  std::optional<WebRoot> webRoot;
  ConnectionTable table;
  HandlerPool pool;
  // Its threads all held past the longest call, taking nothing new, stop the
  // watchdog's pings.
  ProgressSource poolProgress{"the handler threads",
                              [this] { return pool.CurrentLoad().OwedSince(options.longestCall); }};
  LogThrottle lateLog, refusedLog, busyLog, callerLog;
  AnswerCounts counts;
  std::optional<SignInThrottle> throttle;  // with credentials
  Access access;
  std::unique_ptr<SignInQueue> signIns;    // with password sign-in
  std::vector<char> https;                 // of each listener
  TicketKey tickets;                       // of every HTTPS listener

  // Wrong tokens' answers, held back: the acceptor's tick releases them when
  // due.
  HeldAnswers held;

  // Stop has begun: every answer from here on closes its connection.
  std::atomic<bool> stopping{false};
};

// The HTTP layer's callbacks, `cls` being the ServerState.

/// The request target as sent, before the layer splits and decodes it; the
/// request's context is what it returns.
void* OnUri(void* cls, const char* uri, MHD_Connection* connection);
/// Every callback of a request, from its headers to its answer.
enum MHD_Result OnRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                          const char* version, const char* uploadData, size_t* uploadSize, void** context);
void RequestCompleted(void* cls, MHD_Connection* connection, void** context, enum MHD_RequestTerminationCode);
void ConnectionNotice(void* cls, MHD_Connection* connection, void** socketContext,
                      enum MHD_ConnectionNotificationCode code);
void LogMhd(void* cls, const char* format, va_list args);

}  // namespace quor::host

#endif  // QUOR_HOST_EXCHANGE_H
