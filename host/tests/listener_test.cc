#include "listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "net_text.h"
#include "temp_dir.h"

namespace quor::host {
namespace {

struct AddressCase {
  std::string address;
  bool parses;
  bool local;
};

TEST(ListenAddressTest, ParsesNumericAddressesAndTellsLoopback) {
  const std::vector<AddressCase> cases = {
      {"127.0.0.1:8080", true, true},
      {"127.1.2.3:0", true, true},
      {"[::1]:65535", true, true},
      {"[::ffff:127.0.0.1]:80", true, true},
      {"0.0.0.0:80", true, false},
      {"192.0.2.10:80", true, false},
      {"128.0.0.1:80", true, false},
      {"[::]:80", true, false},
      {"[::ffff:192.0.2.1]:80", true, false},
      {"[2001:db8::10]:80", true, false},
      {"localhost:80", false, false},
      {"127.0.0.1", false, false},
      {"127.0.0.1:", false, false},
      {"127.0.0.1:65536", false, false},
      {"127.0.0.1:-1", false, false},
      {"::1:80", false, false},
      {"[::1:80", false, false},
  };
  for (const AddressCase& c : cases) {
    sockaddr_storage addr{};
    socklen_t length = 0;
    EXPECT_EQ(c.parses, ParseListenAddress(c.address, &addr, &length)) << c.address;
    if (c.parses) {
      EXPECT_EQ(c.local, IsLocalAddress(reinterpret_cast<sockaddr*>(&addr), length)) << c.address;
    }
  }
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  EXPECT_TRUE(IsLocalAddress(reinterpret_cast<sockaddr*>(&un), sizeof un));
}

// Listeners without sockets, named and flagged as given.
std::vector<Listener> Named(const std::vector<std::pair<std::string, bool>>& nameAndLocal) {
  std::vector<Listener> listeners;
  for (const auto& [name, local] : nameAndLocal) {
    Listener listener;
    listener.name = name;
    listener.local = local;
    listeners.push_back(std::move(listener));
  }
  return listeners;
}

TEST(ListenPolicyTest, NonLoopbackNeedsAToken) {
  const struct {
    std::vector<std::pair<std::string, bool>> open;
    std::vector<std::string> addresses;
    bool token;
    std::string refused;  // empty: allowed
  } cases[] = {
      {{{"127.0.0.1:1", true}}, {"[::1]:2", "127.0.0.2:3", "[::ffff:127.0.0.1]:4", "bad"}, false, ""},
      {{{"127.0.0.1:1", true}, {"0.0.0.0:1", false}}, {"192.0.2.1:80"}, true, ""},
      {{{"127.0.0.1:1", true}, {"0.0.0.0:1 (fd 4)", false}}, {}, false, "0.0.0.0:1 (fd 4)"},
      {{{"unix:/s", true}}, {"127.0.0.1:80", "[::]:80"}, false, "[::]:80"},
      {{}, {"[::ffff:192.0.2.1]:80"}, false, "[::ffff:192.0.2.1]:80"},
  };
  for (const auto& c : cases) {
    std::string error = "untouched";
    EXPECT_EQ(c.refused.empty(), CheckListenPolicy(Named(c.open), c.addresses, c.token, &error)) << c.refused;
    EXPECT_EQ(c.refused.empty() ? "untouched"
                                : c.refused + " is not a loopback address; serving it needs --token-file, "
                                              "--token-dir or --pam-service",
              error);
  }
}

TEST(ListenerTest, OpensTcpOnAFreePortAndUnixSockets) {
  Listener tcp;
  std::string error;
  ASSERT_TRUE(OpenTcpListener("127.0.0.1:0", &tcp, &error)) << error;
  EXPECT_TRUE(tcp.local);
  EXPECT_EQ(0u, tcp.name.rfind("127.0.0.1:", 0)) << tcp.name;
  EXPECT_NE("127.0.0.1:0", tcp.name);

  std::string dir = quor::TempTemplate("host-listener-");
  ASSERT_NE(nullptr, mkdtemp(dir.data()));
  const std::string path = std::string(dir) + "/api.sock";
  Listener first, second;
  ASSERT_TRUE(OpenUnixListener(path, &first, &error)) << error;
  EXPECT_TRUE(first.local && first.unixSocket);
  // A socket file left behind is replaced, any other file is not.
  first.fd.Reset();
  ASSERT_TRUE(OpenUnixListener(path, &second, &error)) << error;
  std::vector<Listener> all;
  all.push_back(std::move(tcp));
  all.push_back(std::move(second));
  CloseListeners(&all);
  EXPECT_NE(0, access(path.c_str(), F_OK));
  FILE* plain = fopen(path.c_str(), "w");
  ASSERT_NE(nullptr, plain);
  fclose(plain);
  Listener refused;
  EXPECT_FALSE(OpenUnixListener(path, &refused, &error));
  EXPECT_EQ(0, access(path.c_str(), F_OK));
  unlink(path.c_str());
  rmdir(dir.c_str());
}

}  // namespace
}  // namespace quor::host
