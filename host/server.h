// The HTTP front of the host: serves /webapi/entry.cgi on listeners.
#ifndef QUOR_HOST_SERVER_H
#define QUOR_HOST_SERVER_H

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dispatch.h"
#include "listener.h"

struct MHD_Daemon;

namespace quor::host {

/// The path clients send requests to.
inline constexpr const char* kEntryPath = "/webapi/entry.cgi";

struct ServerOptions {
  unsigned maxConnections = 64;     ///< open connections per listener
  unsigned perIpConnections = 16;   ///< per client address (TCP listeners)
  unsigned timeoutSeconds = 30;     ///< idle connection timeout
  /// A request's whole header block must arrive within this long of its
  /// first byte, however it trickles in.
  unsigned headerTimeoutSeconds = 10;
  size_t memoryLimit = 64 * 1024;   ///< per connection, bounds headers and URL
  size_t maxBody = 64 * 1024;       ///< request body limit, larger is 413/107
  /// When set, every request on every listener must carry
  /// "Authorization: Bearer <token>" (401/119 otherwise).
  std::optional<std::string> token;
  /// Names besides loopback, "localhost" and the listener's own address
  /// that a request's Host header may give (browser_guard.h).
  std::vector<std::string> serverNames;
  /// A folder of page files served on every other path than the entry
  /// point (static_files.h); empty: none, those paths are 404.
  std::string webRoot;
};

struct ServerState;  // server.cc: what the daemons' callbacks share

/// Serves the dispatcher on a set of listeners with one libmicrohttpd daemon
/// each, until Stop or destruction. Every connection has a thread of its
/// own, which reads its requests, runs their handlers and sends the answers,
/// so a handler that blocks holds up no other connection.
class Server {
 public:
  Server(const Dispatcher& dispatcher, ServerOptions options);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  /// Starts serving. Takes the listeners in every case: on failure (false,
  /// `*error` set) they are closed and nothing serves.
  bool Start(std::vector<Listener> listeners, std::string* error);

  /// Stops taking connections, waits for the handlers under way and for
  /// their answers to go out (at most the connection timeout each), then
  /// stops every daemon and closes the listeners. Safe to call twice.
  void Stop();

 private:
  const Dispatcher& dispatcher_;
  ServerOptions options_;
  std::vector<Listener> listeners_;
  // Accepts on every listener, holds each listener and client address to its
  // limit (503 past it), and closes connections whose header block is late.
  void AcceptLoop();

  std::unique_ptr<ServerState> state_;  // while serving
  std::vector<MHD_Daemon*> daemons_;
  std::thread acceptor_;
  UniqueFd wakeRead_, wakeWrite_;  // a byte stops the acceptor
};

}  // namespace quor::host

#endif  // QUOR_HOST_SERVER_H
