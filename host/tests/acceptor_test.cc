#include "acceptor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "http_client.h"

namespace quor::host {
namespace {

uint16_t LocalPort(int fd) {
  sockaddr_in addr{};
  socklen_t length = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  return ntohs(addr.sin_port);
}

// A connection that gives its place while it waits for its first byte is
// closed by the host; a process started at that moment (a program run, say)
// may hold a copy of its descriptor, which keeps the socket, and with it its
// place in the acceptor's poll, alive. Its client's next byte must reach no
// code of the host: the entry is gone. And the client is told at once that
// the host has closed it, whoever still holds a copy.
TEST(AcceptorTest, AConnectionThatGaveItsPlaceIsNeverSeenAgain) {
  std::vector<Listener> listeners(1);
  std::string error;
  ASSERT_TRUE(OpenTcpListener("127.0.0.1:0", &listeners[0], &error)) << error;
  const uint16_t port = LocalPort(listeners[0].fd.Get());
  ConnectionTable table(1, 8, 1);  // one place per address: the second takes the first's

  std::mutex mutex;
  std::condition_variable changed;
  unsigned accepted = 0;
  bool secondAdmitted = false;
  std::vector<uint16_t> handedOver;  // the client ports, in order
  int copyHolder = -1, release = -1;

  Acceptor::Hooks hooks;
  hooks.refusal = [&](int, size_t) -> const std::string* {
    std::lock_guard<std::mutex> lock(mutex);
    if (++accepted == 2) {
      // Between the first connection's admission and the second's, which
      // closes it: a child holding a copy of every descriptor.
      int fds[2];
      if (pipe(fds) != 0) return nullptr;
      copyHolder = fork();
      if (copyHolder == 0) {
        char byte;
        close(fds[1]);
        while (read(fds[0], &byte, 1) < 0) {
        }
        _exit(0);
      }
      close(fds[0]);
      release = fds[1];
    }
    return nullptr;
  };
  hooks.tick = [&](Clock::time_point) {
    // A tick after the second accept comes after its admission.
    std::lock_guard<std::mutex> lock(mutex);
    if (accepted == 2 && !secondAdmitted) {
      secondAdmitted = true;
      changed.notify_all();
    }
  };
  hooks.handOver = [&](Connection* conn) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    getpeername(conn->fd, reinterpret_cast<sockaddr*>(&peer), &length);
    close(conn->fd);
    std::lock_guard<std::mutex> lock(mutex);
    handedOver.push_back(ntohs(peer.sin_port));
    changed.notify_all();
    return false;  // refused, closed
  };
  Acceptor acceptor(listeners, table, std::chrono::seconds(10), hooks);
  ASSERT_TRUE(acceptor.Start(&error)) << error;

  const int first = test::ConnectTcp(port);
  ASSERT_GE(first, 0);
  const int second = test::ConnectTcp(port);
  ASSERT_GE(second, 0);
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return secondAdmitted; }));
  }
  ASSERT_GT(copyHolder, 0);
  // The first's byte comes before the second's, in the poll's order too.
  ASSERT_EQ(1, send(first, "G", 1, MSG_NOSIGNAL));
  ASSERT_EQ(1, send(second, "G", 1, MSG_NOSIGNAL));
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return !handedOver.empty(); }));
  }
  char byte;
  // Bounded by the client's ten seconds, should the end never come.
  EXPECT_EQ(0, recv(first, &byte, 1, 0)) << "the client of the closed connection was not told";
  acceptor.Stop();
  EXPECT_EQ(std::vector<uint16_t>{LocalPort(second)}, handedOver);

  if (release >= 0) close(release);
  int status;
  waitpid(copyHolder, &status, 0);
  close(first);
  close(second);
}

}  // namespace
}  // namespace quor::host
