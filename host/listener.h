// Listening sockets the server may serve on, and whether each one is local.
#ifndef QUOR_HOST_LISTENER_H
#define QUOR_HOST_LISTENER_H

#include <sys/socket.h>

#include <string>
#include <vector>

#include "unique_fd.h"

namespace quor::host {

/// An open listening stream socket, which the object owns.
struct Listener {
  UniqueFd fd;
  bool local = false;      ///< loopback address or Unix socket
  bool unixSocket = false;
  std::string name;        ///< "127.0.0.1:8080", "[::1]:8080" or "unix:/path"
  std::string unlinkPath;  ///< a Unix socket file this process made
  bool tls = false;        ///< served over HTTPS
};

/// Parses a numeric "ADDR:PORT": "127.0.0.1:8080", "[::1]:0", "0.0.0.0:80".
/// No name lookup. Returns false, leaving the outputs untouched, otherwise.
bool ParseListenAddress(const std::string& address, sockaddr_storage* addr, socklen_t* length);

/// Opens a TCP listener on a numeric "ADDR:PORT"; port 0 takes a free one,
/// which `name` then shows. Returns false with `*error` set on failure.
bool OpenTcpListener(const std::string& address, Listener* out, std::string* error);

/// Opens a Unix-socket listener at `path`, replacing a socket file left
/// there (but no other kind of file). The socket file gets mode 0660 and
/// group `group` (-1: the process's own) before it takes connections,
/// whatever the umask. Returns false with `*error` on failure.
bool OpenUnixListener(const std::string& path, Listener* out, std::string* error,
                      gid_t group = static_cast<gid_t>(-1));

/// Takes the sockets handed over by socket activation (LISTEN_FDS sockets
/// from fd 3 on, when LISTEN_PID names this process) and removes those
/// variables from the environment so that programs the modules run do not
/// see them. Appends nothing when there are none. Returns false with
/// `*error` when the variables are malformed or a handed-over fd is not a
/// listening stream socket.
bool TakeActivatedListeners(std::vector<Listener>* out, std::string* error);

/// The one rule on where the host may listen: without credentials (a
/// token, named tokens or password sign-in), only on local addresses (net_text.h's IsLocalAddress). Checks the
/// listeners already open (socket-activated ones) and the TCP addresses
/// still to be opened, so that a forbidden address is never bound. Returns
/// false with `*error` naming the first one refused.
bool CheckListenPolicy(const std::vector<Listener>& listeners, const std::vector<std::string>& addresses,
                       bool haveToken, std::string* error);

/// Closes the listeners' sockets and removes the Unix socket files they made.
void CloseListeners(std::vector<Listener>* listeners);

}  // namespace quor::host

#endif  // QUOR_HOST_LISTENER_H
