// Sessions by the clock the test gives: their ids, their limits, sign-out,
// a role that changed, and the bounds on how many are kept.
#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "session_store.h"

namespace quor::host {
namespace {

using std::chrono::seconds;
const SessionStore::Clock::time_point t0{};

std::string Begin(SessionStore& store, const std::string& account, SessionStore::Clock::time_point at,
                  std::vector<EndedSession>* ended = nullptr) {
  std::string id, error;
  std::vector<EndedSession> local;
  EXPECT_TRUE(store.Begin(account, Role::kAdministrator, "192.0.2.7", at, &id, ended ? ended : &local, &error))
      << error;
  return id;
}

TEST(SessionStoreTest, IdsAreRandomAndKeptOnlyAsTheirHash) {
  SessionStore store;
  std::set<std::string> ids;
  for (int i = 0; i < 64; ++i) ids.insert(Begin(store, "alice" + std::to_string(i), t0));
  EXPECT_EQ(64u, ids.size());
  for (const std::string& id : ids) {
    EXPECT_TRUE(SessionStore::WellFormed(id)) << id;
    EXPECT_EQ(22u, id.size());  // 128 bits as base64url
  }
  std::optional<EndedSession> ended;
  const std::string id = *ids.begin();
  for (const std::string& other : {std::string(), id.substr(1), id + "A", std::string(22, '!'),
                                   std::string(22, 'A')})
    EXPECT_FALSE(store.Use(other, t0, &ended)) << other;
  EXPECT_TRUE(store.Use(id, t0, &ended));
}

// Idle time runs from the last use; the absolute limit from the sign-in,
// however often it was used; either ends it with its reason.
TEST(SessionStoreTest, IdleAndAbsoluteLimitsEndASession) {
  SessionLimits limits;
  limits.idle = seconds(60);
  limits.absolute = seconds(300);
  SessionStore store(limits);
  const std::string id = Begin(store, "alice", t0);
  std::optional<EndedSession> ended;
  for (int s = 50; s < 300; s += 50) {
    ASSERT_TRUE(store.Use(id, t0 + seconds(s), &ended)) << s;  // each use within the idle limit
    EXPECT_FALSE(ended);
  }
  EXPECT_FALSE(store.Use(id, t0 + seconds(300), &ended));
  ASSERT_TRUE(ended);
  EXPECT_EQ("alice", ended->session.account);
  EXPECT_EQ("5 min after its sign-in", ended->why);
  ended.reset();
  EXPECT_FALSE(store.Use(id, t0 + seconds(301), &ended));
  EXPECT_FALSE(ended);  // gone already: ended once

  const std::string idle = Begin(store, "bob", t0);
  const std::string busy = Begin(store, "carol", t0);
  // Looked up only, by requests refused as another site's: still idle.
  const std::string looked = Begin(store, "dave", t0);
  ASSERT_TRUE(store.Use(busy, t0 + seconds(59), &ended));
  ASSERT_TRUE(store.Find(looked, t0 + seconds(59), &ended));
  const std::vector<EndedSession> swept = store.Sweep(t0 + seconds(60));
  ASSERT_EQ(2u, swept.size());
  std::vector<std::string> accounts = {swept[0].session.account, swept[1].session.account};
  std::sort(accounts.begin(), accounts.end());
  EXPECT_EQ((std::vector<std::string>{"bob", "dave"}), accounts);
  EXPECT_EQ("idle for 1 min", swept[0].why);
  EXPECT_FALSE(store.Use(idle, t0 + seconds(61), &ended));
  EXPECT_TRUE(store.Use(busy, t0 + seconds(61), &ended));
}

TEST(SessionStoreTest, SignOutAndARoleChangeEndSessions) {
  SessionStore store;
  const std::string a1 = Begin(store, "alice", t0), a2 = Begin(store, "alice", t0), b = Begin(store, "bob", t0);
  const std::optional<Session> out = store.End(a1);
  ASSERT_TRUE(out);
  EXPECT_EQ("alice", out->account);
  EXPECT_EQ("192.0.2.7", out->address);
  EXPECT_FALSE(store.End(a1));
  std::optional<EndedSession> ended;
  EXPECT_FALSE(store.Use(a1, t0, &ended));
  EXPECT_EQ((std::map<std::string, Role>{{"alice", Role::kAdministrator}, {"bob", Role::kAdministrator}}),
            store.Accounts());
  // Still an administrator: kept; a viewer now: ended.
  EXPECT_TRUE(store.EndUnlessRole("alice", Role::kAdministrator, "x").empty());
  const std::vector<EndedSession> gone = store.EndUnlessRole("alice", Role::kViewer, "left quor-admin");
  ASSERT_EQ(1u, gone.size());
  EXPECT_EQ("left quor-admin", gone[0].why);
  EXPECT_FALSE(store.Use(a2, t0, &ended));
  EXPECT_TRUE(store.Use(b, t0, &ended));
}

// Past an account's bound its least recently used session goes; past the
// total one, anyone's least recently used.
TEST(SessionStoreTest, BoundsEndTheLeastRecentlyUsed) {
  SessionLimits limits;
  limits.perAccount = 2;
  limits.total = 3;
  SessionStore store(limits);
  std::optional<EndedSession> ended;
  const std::string a1 = Begin(store, "alice", t0), a2 = Begin(store, "alice", t0 + seconds(1));
  ASSERT_TRUE(store.Use(a1, t0 + seconds(2), &ended));  // a2 is now the older in use
  std::vector<EndedSession> pushed;
  const std::string a3 = Begin(store, "alice", t0 + seconds(3), &pushed);
  ASSERT_EQ(1u, pushed.size());
  EXPECT_FALSE(store.Use(a2, t0 + seconds(3), &ended));
  const std::string b = Begin(store, "bob", t0 + seconds(4));
  pushed.clear();
  Begin(store, "carol", t0 + seconds(5), &pushed);
  ASSERT_EQ(1u, pushed.size());
  EXPECT_EQ("alice", pushed[0].session.account);
  EXPECT_EQ(3u, store.size());
  EXPECT_FALSE(store.Use(a1, t0 + seconds(5), &ended));
  EXPECT_TRUE(store.Use(a3, t0 + seconds(5), &ended));
  EXPECT_TRUE(store.Use(b, t0 + seconds(5), &ended));
}

}  // namespace
}  // namespace quor::host
