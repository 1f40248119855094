// The test modules, loaded once per test program.
#ifndef QUOR_HOST_TESTS_TEST_MODULES_H
#define QUOR_HOST_TESTS_TEST_MODULES_H

#include <arpa/inet.h>
#include <netinet/in.h>

#include <memory>

#include <gtest/gtest.h>

#include "dispatch.h"
#include "server.h"

namespace quor::host::test {

/// A dispatcher filled from QUOR_TEST_MODULE_DIR; fails the test on error.
inline const Dispatcher& TestDispatcher() {
  struct Loaded {
    Dispatcher dispatcher;
    ModuleSet modules;
    std::string error;
    bool ok = modules.LoadFolder(QUOR_TEST_MODULE_DIR, &dispatcher, &error);
  };
  static Loaded loaded;
  EXPECT_TRUE(loaded.ok) << loaded.error;
  return loaded.dispatcher;
}

/// A server of the test modules on a free 127.0.0.1 port, its port in
/// `*port`, over HTTPS when `tls` (with the options' certificate); fails the
/// test and returns null when it cannot start.
inline std::unique_ptr<Server> StartTestServer(ServerOptions options, uint16_t* port, bool tls = false) {
  auto server = std::make_unique<Server>(TestDispatcher(), std::move(options));
  Listener listener;
  std::string error;
  if (!OpenTcpListener("127.0.0.1:0", &listener, &error)) {
    ADD_FAILURE() << error;
    return nullptr;
  }
  sockaddr_in addr{};
  socklen_t length = sizeof addr;
  getsockname(listener.fd.Get(), reinterpret_cast<sockaddr*>(&addr), &length);
  *port = ntohs(addr.sin_port);
  listener.tls = tls;
  std::vector<Listener> listeners;
  listeners.push_back(std::move(listener));
  if (!server->Start(std::move(listeners), &error)) {
    ADD_FAILURE() << error;
    return nullptr;
  }
  return server;
}

}  // namespace quor::host::test

#endif  // QUOR_HOST_TESTS_TEST_MODULES_H
