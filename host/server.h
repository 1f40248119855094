// The HTTP front of the host: serves /webapi/entry.cgi on listeners.
#ifndef QUOR_HOST_SERVER_H
#define QUOR_HOST_SERVER_H

#include <memory>
#include <string>
#include <vector>

#include "acceptor.h"
#include "dispatch.h"
#include "listener.h"
#include "server_options.h"

struct MHD_Daemon;

namespace quor::host {

/// Whether the HTTP library was built with TLS.
bool HttpLayerHasTls();

struct ServerState;  // exchange.h: what the daemons' callbacks share

/// Serves the dispatcher on a set of listeners with one libmicrohttpd daemon
/// each, until Stop or destruction. Each daemon's event loops hold its
/// connections while they wait for bytes or send answers; a whole request
/// is handled on a bounded pool of threads, so a handler that blocks holds
/// up only its own connection, and a waiting connection costs no thread.
/// A call of `inlineMethods` runs on its event loop instead, until its kind
/// proves slow there.
class Server {
 public:
  Server(const Dispatcher& dispatcher, ServerOptions options);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  /// Starts serving. Takes the listeners in every case: on failure (false,
  /// `*error` set) they are closed and nothing serves.
  bool Start(std::vector<Listener> listeners, std::string* error);

  /// Stops accepting and closes the listeners (what they have not accepted
  /// stays queued in them), answers every request of the connections taken
  /// with Connection: close, closes idle kept-alive ones (those still idle
  /// at a second look, 50 ms after the first), then stops
  /// every daemon once the last connection is gone, at most the connection
  /// timeout and a second later. Safe to call twice.
  void Stop();

 private:
  bool StartServing(std::string* error);  // state_ made; false: Stop
  Acceptor::Hooks AcceptorHooks();

  const Dispatcher& dispatcher_;
  ServerOptions options_;
  std::vector<Listener> listeners_;
  std::unique_ptr<ServerState> state_;  // while serving
  std::vector<MHD_Daemon*> daemons_;
  std::unique_ptr<Acceptor> acceptor_;  // stopped before the daemons
};

}  // namespace quor::host

#endif  // QUOR_HOST_SERVER_H
