// Who is calling on a Unix socket, as the kernel vouches for it.
#ifndef QUOR_HOST_PEER_CRED_H
#define QUOR_HOST_PEER_CRED_H

#include <sys/types.h>

#include <vector>

namespace quor::host {

/// The process at the other end of a Unix socket, when it connected.
struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  std::vector<gid_t> groups;  ///< supplementary groups, where the kernel gives them
};

/// Reads SO_PEERCRED (and SO_PEERGROUPS) of a connected Unix socket.
/// False, leaving `*out` untouched, when the kernel gives none.
bool ReadPeerCredentials(int fd, PeerCredentials* out);

/// Root, the host's own user `self`, or a member of `group` (primary or
/// supplementary) may call; nobody else, whatever the socket file's mode.
bool PeerMayCall(const PeerCredentials& peer, uid_t self, gid_t group);

/// Who may call on the host's Unix sockets, fixed at start: PeerMayCall
/// with the host's own user and `group` (-1: the host's own group).
class UnixCallerPolicy {
 public:
  explicit UnixCallerPolicy(gid_t group);

  /// Whether the caller at the other end of `fd` may call; one of whom the
  /// kernel says nothing may not. `*peer`: what the kernel said.
  bool Admits(int fd, PeerCredentials* peer) const;
  gid_t group() const { return group_; }

 private:
  uid_t self_;
  gid_t group_;
};

}  // namespace quor::host

#endif  // QUOR_HOST_PEER_CRED_H
