/*
 * Gives a test process its own network and UTS namespaces, first directly and, if that is refused,
 * inside a new user namespace. Commands started later through Ip inherit them, so they change only
 * the throwaway network.
 */
#include "kernel_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "exec.h"

namespace quor {
namespace test {

namespace {

bool WriteProc(const char* path, const std::string& text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The kernel takes an ID map in a single write, so a short write counts as failure and is not
  // continued.
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

}  // namespace

std::string EnterNamespaces(std::string& hostNetNs) {
  char link[128] = {};
  if (readlink("/proc/self/ns/net", link, sizeof link - 1) > 0) hostNetNs = link;
  if (unshare(CLONE_NEWNET | CLONE_NEWUTS) == 0) return "";
  // Saved because the second unshare overwrites errno, and the final message reports both.
  const int firstErr = errno;
  // Read before unshare: inside the new user namespace the IDs are unmapped and would read as the
  // overflow ID.
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWUTS) == 0) {
    // Without privileges the kernel refuses gid_map until setgroups is denied, so this comes
    // first. For user 1000 the map is "0 1000 1": one ID, root inside and 1000 outside.
    if (WriteProc("/proc/self/setgroups", "deny") &&
        WriteProc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
        WriteProc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      return "";
    }
    return std::string("made a user namespace but could not map the user: ") + std::strerror(errno);
  }
  return std::string("cannot create a network+UTS namespace (") + std::strerror(firstErr) +
         "), nor inside a user namespace (" + std::strerror(errno) + ")";
}

int Ip(std::initializer_list<std::string> args) { return quor::platform::Spawn("ip", args); }

}  // namespace test
}  // namespace quor
