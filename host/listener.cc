#include "listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "net_text.h"

namespace quor::host {

namespace {

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// Fills the name and local flag of a bound socket from its own address;
// `out` owns the socket on success.
bool Describe(UniqueFd fd, Listener* out, std::string* error) {
  sockaddr_storage addr{};
  socklen_t length = sizeof addr;
  if (getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    *error = Errno("getsockname");
    return false;
  }
  out->fd = std::move(fd);
  out->local = IsLocalAddress(reinterpret_cast<sockaddr*>(&addr), length);
  out->unixSocket = addr.ss_family == AF_UNIX;
  out->name = EndpointText(reinterpret_cast<sockaddr*>(&addr), length);
  return true;
}

}  // namespace

bool ParseListenAddress(const std::string& address, sockaddr_storage* addr, socklen_t* length) {
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = address.substr(0, colon);
  uint64_t port;
  if (!ParseDecimal(std::string_view(address).substr(colon + 1), 65535, &port)) return false;

  sockaddr_storage result{};
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(result);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &in6.sin6_addr) != 1)
      return false;
    *length = sizeof in6;
  } else {
    auto& in = reinterpret_cast<sockaddr_in&>(result);
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &in.sin_addr) != 1) return false;
    *length = sizeof in;
  }
  *addr = result;
  return true;
}

bool OpenTcpListener(const std::string& address, Listener* out, std::string* error) {
  sockaddr_storage addr;
  socklen_t length;
  if (!ParseListenAddress(address, &addr, &length)) {
    *error = "not a numeric ADDR:PORT: " + address + "; give an IPv4 address or an IPv6 one in brackets, "
             "such as 127.0.0.1:8080 or [::1]:8080";
    return false;
  }
  // An IPv6 listener here is IPv6 only, which such an address cannot be.
  if (addr.ss_family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<sockaddr_in6&>(addr).sin6_addr)) {
    const auto& mapped = reinterpret_cast<const sockaddr_in6&>(addr);
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = mapped.sin6_port;
    std::memcpy(&v4.sin_addr, &mapped.sin6_addr.s6_addr[12], sizeof v4.sin_addr);
    *error = "cannot listen on " + address + ": an IPv4-mapped IPv6 address; listen on " +
             EndpointText(reinterpret_cast<const sockaddr*>(&v4), sizeof v4) + " instead";
    return false;
  }
  UniqueFd fd(socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) {
    *error = Errno("socket");
    return false;
  }
  const int on = 1;
  setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (addr.ss_family == AF_INET6) setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), length) != 0 ||
      listen(fd.Get(), SOMAXCONN) != 0) {
    *error = Errno("cannot listen on " + address);
    return false;
  }
  Listener listener;
  if (!Describe(std::move(fd), &listener, error)) return false;
  *out = std::move(listener);
  return true;
}

bool OpenUnixListener(const std::string& path, Listener* out, std::string* error, gid_t group) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    *error = "Unix socket path empty or too long: " + path;
    return false;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());

  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      *error = path + " exists and is not a socket";
      return false;
    }
    unlink(path.c_str());
  }
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) {
    *error = Errno("socket");
    return false;
  }
  if (bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    *error = Errno("cannot bind " + path);
    return false;
  }
  // Not listening yet, so nobody connects while the file has the umask's mode.
  if (chmod(path.c_str(), 0660) != 0 || (group != static_cast<gid_t>(-1) && chown(path.c_str(), -1, group) != 0)) {
    *error = Errno("cannot set the mode and group of " + path);
    unlink(path.c_str());
    return false;
  }
  if (listen(fd.Get(), SOMAXCONN) != 0) {
    *error = Errno("cannot listen on " + path);
    unlink(path.c_str());
    return false;
  }
  out->fd = std::move(fd);
  out->local = true;
  out->unixSocket = true;
  out->name = "unix:" + path;
  out->unlinkPath = path;
  return true;
}

bool TakeActivatedListeners(std::vector<Listener>* out, std::string* error) {
  constexpr int kMaxFds = 64;
  // Also removes LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES, whoever they
  // were meant for, and marks the passed fds close-on-exec.
  const int count = sd_listen_fds(1);
  if (count < 0 || count > kMaxFds) {
    *error = "socket activation: LISTEN_PID or LISTEN_FDS is malformed";
    return false;
  }

  std::vector<Listener> taken;
  for (int fd = SD_LISTEN_FDS_START; fd < SD_LISTEN_FDS_START + count; ++fd) {
    if (sd_is_socket(fd, AF_UNSPEC, SOCK_STREAM, 1) <= 0) {
      *error = "socket-activation fd " + std::to_string(fd) + " is not a listening stream socket";
      return false;
    }
    Listener listener;
    if (!Describe(UniqueFd(fd), &listener, error)) return false;
    listener.name += " (fd " + std::to_string(fd) + ")";
    taken.push_back(std::move(listener));
  }
  for (Listener& listener : taken) out->push_back(std::move(listener));
  return true;
}

bool CheckListenPolicy(const std::vector<Listener>& listeners, const std::vector<std::string>& addresses,
                       bool haveToken, std::string* error) {
  if (haveToken) return true;
  auto refuse = [error](const std::string& name) {
    *error = name + " is not a loopback address; serving it needs --token-file, --token-dir or --pam-service";
    return false;
  };
  for (const Listener& listener : listeners)
    if (!listener.local) return refuse(listener.name);
  // An address that does not parse is refused when it is opened, with why.
  for (const std::string& address : addresses) {
    sockaddr_storage addr;
    socklen_t length;
    if (ParseListenAddress(address, &addr, &length) && !IsLocalAddress(reinterpret_cast<sockaddr*>(&addr), length))
      return refuse(address);
  }
  return true;
}

void CloseListeners(std::vector<Listener>* listeners) {
  for (Listener& listener : *listeners) {
    listener.fd.Reset();
    if (!listener.unlinkPath.empty()) unlink(listener.unlinkPath.c_str());
  }
  listeners->clear();
}

}  // namespace quor::host
