// The HTTP front of the host: serves /webapi/entry.cgi on listeners.
#ifndef QUOR_HOST_SERVER_H
#define QUOR_HOST_SERVER_H

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "dispatch.h"
#include "listener.h"

struct MHD_Daemon;

namespace quor::host {

/// The path clients send requests to.
inline constexpr const char* kEntryPath = "/webapi/entry.cgi";

struct ServerOptions {
  unsigned threads = 4;             ///< worker threads per listener
  unsigned maxConnections = 64;     ///< open connections per listener
  unsigned perIpConnections = 16;   ///< per client address (TCP listeners)
  unsigned timeoutSeconds = 30;     ///< idle connection timeout
  size_t memoryLimit = 64 * 1024;   ///< per connection, bounds headers and URL
  size_t maxBody = 64 * 1024;       ///< request body limit, larger is 413/107
  /// When set, every request on every listener must carry
  /// "Authorization: Bearer <token>" (401/119 otherwise).
  std::optional<std::string> token;
};

/// Serves the dispatcher on a set of listeners with one libmicrohttpd daemon
/// each, until Stop or destruction. Handlers run on the daemons' threads,
/// several at a time.
class Server {
 public:
  Server(const Dispatcher& dispatcher, ServerOptions options);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  /// Starts serving. Takes the listeners in every case: on failure (false,
  /// `*error` set) they are closed and nothing serves.
  bool Start(std::vector<Listener> listeners, std::string* error);

  /// Stops every daemon, waiting for requests under way, and closes the
  /// listeners. Safe to call twice.
  void Stop();

  const std::vector<Listener>& listeners() const { return listeners_; }
  const Dispatcher& dispatcher() const { return dispatcher_; }
  const ServerOptions& options() const { return options_; }

 private:
  const Dispatcher& dispatcher_;
  ServerOptions options_;
  std::vector<Listener> listeners_;
  std::vector<MHD_Daemon*> daemons_;
};

}  // namespace quor::host

#endif  // QUOR_HOST_SERVER_H
