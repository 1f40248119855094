#include "peer_cred.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace quor::host {

bool ReadPeerCredentials(int fd, PeerCredentials* out) {
  ucred cred{};
  socklen_t length = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred) return false;
  PeerCredentials peer;
  peer.pid = cred.pid;
  peer.uid = cred.uid;
  peer.gid = cred.gid;
#ifdef SO_PEERGROUPS
  // Asked with room for a few first; the kernel says how much it needs.
  std::vector<gid_t> groups(16);
  for (int attempt = 0; attempt < 2; ++attempt) {
    socklen_t size = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) == 0) {
      groups.resize(size / sizeof(gid_t));
      peer.groups = std::move(groups);
      break;
    }
    if (errno != ERANGE) break;
    groups.resize(size / sizeof(gid_t) + 1);
  }
#endif
  *out = std::move(peer);
  return true;
}

bool PeerMayCall(const PeerCredentials& peer, uid_t self, gid_t group) {
  if (peer.uid == 0 || peer.uid == self) return true;
  return peer.gid == group || std::find(peer.groups.begin(), peer.groups.end(), group) != peer.groups.end();
}

UnixCallerPolicy::UnixCallerPolicy(gid_t group)
    : self_(geteuid()), group_(group == static_cast<gid_t>(-1) ? getegid() : group) {}

bool UnixCallerPolicy::Admits(int fd, PeerCredentials* peer) const {
  return ReadPeerCredentials(fd, peer) && PeerMayCall(*peer, self_, group_);
}

}  // namespace quor::host
