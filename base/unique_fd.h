// Owning types for the C handles the platform layer and the host hold, so
// that every path, early returns included, releases them exactly once.
#ifndef QUOR_BASE_UNIQUE_FD_H
#define QUOR_BASE_UNIQUE_FD_H

#include <dirent.h>
#include <unistd.h>

#include <memory>

namespace quor {

/// A file descriptor, closed when the object goes. -1 holds none.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  /// Gives the descriptor up without closing it.
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  /// Closes the descriptor held, if any, and holds `fd`.
  void Reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }
  /// Closes now: 0, or -1 with errno set, for a writer whose data is only
  /// safe once close succeeded.
  int Close() { return fd_ >= 0 ? close(Release()) : 0; }

 private:
  int fd_ = -1;
};

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};
/// An open folder (opendir), closed when the object goes.
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

}  // namespace quor

#endif  // QUOR_BASE_UNIQUE_FD_H
