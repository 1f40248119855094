/*
 * Checks reading the credentials of a Unix socket's peer and the rule that decides from them who
 * may call. In the first test both ends of the socket pair belong to this process, so its own ids
 * and groups are the expected answer. The second test fills in credentials by hand and needs no
 * socket.
 */
#include "peer_cred.h"

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

namespace quor::host {
namespace {

TEST(PeerCredTest, ReadsTheCallerAsTheKernelSeesIt) {
  int pair[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
  PeerCredentials peer;
  ASSERT_TRUE(ReadPeerCredentials(pair[0], &peer));
  EXPECT_EQ(getpid(), peer.pid);
  EXPECT_EQ(geteuid(), peer.uid);
  EXPECT_EQ(getegid(), peer.gid);
  // The call with size 0 only returns the number of groups; the next one fills the list and trims
  // it to the count returned.
  std::vector<gid_t> groups(static_cast<size_t>(getgroups(0, nullptr)));
  groups.resize(static_cast<size_t>(getgroups(static_cast<int>(groups.size()), groups.data())));
  // Both lists are sorted because the order of groups carries no meaning.
  std::sort(groups.begin(), groups.end());
  std::sort(peer.groups.begin(), peer.groups.end());
  EXPECT_EQ(groups, peer.groups);
  close(pair[0]);
  close(pair[1]);
  // Not a Unix socket: no credentials, nothing changed.
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  PeerCredentials untouched;
  untouched.uid = 4242;
  EXPECT_FALSE(ReadPeerCredentials(fds[0], &untouched));
  EXPECT_EQ(4242u, untouched.uid);
  close(fds[0]);
  close(fds[1]);
}

TEST(PeerCredTest, RootTheHostsUserOrTheGroupMayCall) {
  const uid_t self = 1000;
  const gid_t group = 120;
  struct Case {
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {0, 0, {}, true},             {1000, 1000, {}, true},       {1001, 120, {}, true},
      {1001, 1001, {4, 120}, true}, {1001, 1001, {4, 24}, false}, {65534, 65534, {}, false},
  };
  // User 1001 is neither root nor the host's user and gets in through group 120, be it the primary
  // group or a supplementary one; with groups 4 and 24 it is refused.
  for (const Case& c : cases) {
    PeerCredentials peer;
    peer.uid = c.uid;
    peer.gid = c.gid;
    peer.groups = c.groups;
    EXPECT_EQ(c.allowed, PeerMayCall(peer, self, group)) << c.uid << " " << c.gid;
  }
}

}  // namespace
}  // namespace quor::host
