#include "connections.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quor::host {
namespace {

// A socket for the table to own, and the peer end, which sees the table's
// close or shutdown as an end of file.
struct Pair {
  int table = -1, peer = -1;
  Pair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      table = fds[0];
      peer = fds[1];
    }
  }
  bool Ended() const {
    char byte;
    return recv(peer, &byte, 1, MSG_DONTWAIT) == 0;
  }
};

// Admits connections, by default seconds before the newcomer and one
// millisecond apart, then the newcomer, and names who gave up a place: of
// the address holding the most connections that are neither handled nor
// trusted, or on a full address of its own, the oldest but for TLS
// handshakes under way, which go last, the youngest first; on a full
// listener, one that sent a wrong token first.
TEST(ConnectionTableTest, AFullBudgetTakesThePlaceOfTheRightConnection) {
  enum Token { kNone, kShown, kWrong };
  struct Open {
    const char* address;
    ConnState state;
    Token token;
    int ageMs = 0;  // at the newcomer's coming; 0: 3 s and the order listed
  };
  struct Case {
    const char* name;
    unsigned perListener, perAddress;
    std::vector<Open> open;
    const char* newcomer;
    int displaced;  // index into open, -1: none, admitted; -2: refused
    bool tls = false;
  };
  const ConnState kWaiting = ConnState::kAwaiting, kHandled = ConnState::kHandling;
  const std::vector<Case> cases = {
      {"room left", 4, 4, {{"a", kWaiting, kNone}}, "b", -1},
      {"the address with most gives its oldest", 3, 8,
       {{"b", kWaiting, kNone}, {"a", kWaiting, kNone}, {"a", kWaiting, kNone}}, "c", 1},
      {"never a handled one", 2, 8, {{"a", kHandled, kNone}, {"a", kWaiting, kNone}}, "b", 1},
      {"a queued one gives its place, and is let go", 2, 8, {{"a", ConnState::kQueued, kNone}, {"a", kWaiting, kNone}},
       "b", 0},
      {"a held one too", 1, 8, {{"a", ConnState::kHeld, kNone}}, "b", 0},
      {"never a trusted one", 2, 8, {{"a", kWaiting, kShown}, {"b", kWaiting, kNone}}, "c", 1},
      {"a full address gives its own oldest", 8, 2,
       {{"b", kWaiting, kNone}, {"a", kWaiting, kNone}, {"a", kWaiting, kNone}}, "a", 1},
      {"a trusted one is not in its address's count", 8, 1, {{"a", kWaiting, kShown}}, "a", -1},
      {"a pending one gives its place too", 1, 8, {{"a", ConnState::kPending, kNone}}, "b", 0},
      {"a guesser is not in its address's count", 8, 2, {{"a", kWaiting, kNone}, {"a", kWaiting, kWrong}}, "a", -1},
      {"a full listener: a guesser before the address holding the most", 3, 8,
       {{"b", kWaiting, kNone}, {"b", kWaiting, kNone}, {"a", kWaiting, kWrong}}, "c", 2},
      {"nothing can give its place", 2, 8, {{"a", kHandled, kNone}, {"b", kHandled, kNone}}, "c", -2},
      {"plain HTTP: the oldest, however young", 8, 3,
       {{"a", kWaiting, kNone, 900}, {"a", kWaiting, kNone, 20}, {"a", kWaiting, kNone, 500}}, "a", 0},
      {"TLS handshakes under way: the youngest goes, the older ones go on", 8, 3,
       {{"a", kWaiting, kNone, 900}, {"a", kWaiting, kNone, 20}, {"a", kWaiting, kNone, 500}}, "a", 1, true},
      {"TLS: one not in a handshake under way goes before any that is", 8, 4,
       {{"a", kWaiting, kNone, 20}, {"a", kWaiting, kNone, 3500}, {"a", ConnState::kPending, kNone, 40},
        {"a", kWaiting, kNone, 5}},
       "a", 1, true},
      {"TLS, a full listener: a handshake of the address holding the most", 3, 8,
       {{"b", kWaiting, kNone, 10}, {"a", kWaiting, kNone, 30}, {"a", kWaiting, kNone, 20}}, "c", 2, true},
  };
  for (const Case& c : cases) {
    ConnectionTable table(1, c.perListener, c.perAddress);
    if (c.tls) table.HandshakesOn(0);
    std::vector<Pair> pairs(c.open.size() + 1);
    std::vector<Connection*> conns;
    std::vector<uint64_t> ids;
    const Clock::time_point arrival = Clock::time_point{} + std::chrono::hours(1);
    for (size_t i = 0; i < c.open.size(); ++i) {
      const Clock::time_point t =
          arrival - (c.open[i].ageMs ? std::chrono::milliseconds(c.open[i].ageMs)
                                     : std::chrono::milliseconds(3000 + c.open.size() - i));
      Connection* conn = table.Admit(pairs[i].table, c.open[i].address, 0, {}, 0, t).admitted;
      ASSERT_NE(nullptr, conn) << c.name << " " << i;
      if (c.open[i].state != ConnState::kPending) {
        table.HandOver(conn->id, t, std::chrono::seconds(10));  // awaiting its headers since t
        if (c.open[i].state != ConnState::kAwaiting) table.Set(conn, c.open[i].state);
      }
      if (c.open[i].token == kShown) table.Trust(conn);
      if (c.open[i].token == kWrong) table.Guessed(conn);
      conns.push_back(conn);
      ids.push_back(conn->id);
    }
    const Admission admission = table.Admit(pairs.back().table, c.newcomer, 0, {}, 0, arrival);
    EXPECT_EQ(c.displaced != -2, admission.admitted != nullptr) << c.name;
    for (size_t i = 0; i < c.open.size(); ++i)
      EXPECT_EQ(static_cast<int>(i) == c.displaced, pairs[i].Ended()) << c.name << ": connection " << i;
    EXPECT_EQ(c.displaced >= 0 ? c.open[c.displaced].address : "", admission.displaced) << c.name;
    // One waiting suspended is to be let go at once.
    const bool waits = c.displaced >= 0 && (c.open[c.displaced].state == ConnState::kQueued ||
                                            c.open[c.displaced].state == ConnState::kHeld);
    EXPECT_EQ(waits ? std::vector<uint64_t>{ids[c.displaced]} : std::vector<uint64_t>{}, admission.released)
        << c.name;
    if (!admission.admitted) close(pairs.back().table);
    // What the layer's closed notices would do; the table closes what is
    // still pending, the newcomer included.
    for (size_t i = 0; i < c.open.size(); ++i)
      if (c.open[i].state != ConnState::kPending) table.Closed(conns[i]);
    table.ClosePending();
    for (size_t i = 0; i < c.open.size(); ++i)
      if (c.open[i].state != ConnState::kPending) close(pairs[i].table);
    for (Pair& pair : pairs) close(pair.peer);
  }
}

// Deadlines: a request late by its header block or its body is cut, a
// silent pending connection after the idle time; trickling extends nothing.
TEST(ConnectionTableTest, SweepCutsWhatIsLate) {
  ConnectionTable table(1, 8, 8);
  Pair headers, body, silent, handled;
  const Clock::time_point t0{};
  Connection* h = table.Admit(headers.table, "a", 0, {}, 0, t0).admitted;
  Connection* b = table.Admit(body.table, "b", 0, {}, 0, t0).admitted;
  table.Admit(silent.table, "c", 0, {}, 0, t0);
  Connection* x = table.Admit(handled.table, "d", 0, {}, 0, t0).admitted;
  for (Connection* conn : {h, b, x}) table.HandOver(conn->id, t0, std::chrono::seconds(2));
  table.Receiving(b, std::chrono::seconds(3));  // its body: 3 s more
  table.Set(x, ConnState::kHandling);
  EXPECT_TRUE(table.Sweep(t0 + std::chrono::seconds(1), std::chrono::seconds(4)).empty());
  EXPECT_EQ(std::vector<std::string>{"a"}, table.Sweep(t0 + std::chrono::seconds(3), std::chrono::seconds(4)));
  EXPECT_TRUE(headers.Ended());
  EXPECT_FALSE(body.Ended());
  EXPECT_EQ(std::vector<std::string>{"b"}, table.Sweep(t0 + std::chrono::seconds(6), std::chrono::seconds(4)));
  EXPECT_TRUE(body.Ended());
  EXPECT_TRUE(silent.Ended());
  EXPECT_FALSE(handled.Ended());
  EXPECT_EQ(1u, table.CountOnListener(0));  // the handled one alone still counts
  for (Connection* conn : {h, b, x}) table.Closed(conn);
  for (Pair* pair : {&headers, &body, &handled}) close(pair->table);
  for (Pair* pair : {&headers, &body, &silent, &handled}) close(pair->peer);
}

}  // namespace
}  // namespace quor::host
