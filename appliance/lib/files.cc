#include "files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ignore_result.h"
#include "log.h"
#include "read_scope.h"
#include "unique_fd.h"

// Without 64-bit offsets and inode numbers a 32-bit build fails readdir and
// stat with EOVERFLOW on large file systems; the build sets them for every
// 32-bit target, and time_t with them.
static_assert(sizeof(off_t) == 8 && sizeof(ino_t) == 8, "64-bit file offsets and inode numbers");
static_assert(sizeof(time_t) == 8, "64-bit time");

namespace quor {
namespace platform {

namespace {

int WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Beside(const std::string& path, const char* suffix) {
  std::string dir = DirName(path);
  return (dir == "/" ? "" : dir) + "/." + BaseName(path) + suffix;
}

std::string TemporaryFor(const std::string& path) { return Beside(path, ".tmp"); }

const char* KindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a file";
}

}  // namespace

std::string DirName(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string LockPathFor(const std::string& path) { return Beside(path, ".lock"); }

int ReadWholeFile(const std::string& path, std::string& content) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer.
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.Valid()) return -errno;
  struct stat st;
  if (fstat(fd.Get(), &st) < 0) return -errno;
  if (!S_ISREG(st.st_mode)) {
    QUOR_LOG(LOG_ERR, "%s is not a regular file (%s): refused", path.c_str(), KindOf(st.st_mode));
    return -kNotRegularFile;
  }
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  content.swap(text);
  return 0;
}

int ReadFolder(const std::string& dir, std::vector<std::string>& names) {
  const UniqueDir d(opendir(dir.c_str()));
  if (!d) return -errno;
  std::vector<std::string> found;
  for (;;) {
    // readdir tells the end from a failure only by errno.
    errno = 0;
    const struct dirent* e = readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return -errno;
      break;
    }
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      found.emplace_back(e->d_name);
    }
  }
  names.swap(found);
  return 0;
}

int MakeDirs(const std::string& dir) {
  if (dir.empty() || dir == "/" || dir == ".") return 0;
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : -ENOTDIR;
  int rc = MakeDirs(DirName(dir));
  if (rc < 0) return rc;
  if (mkdir(dir.c_str(), 0755) < 0 && errno != EEXIST) return -errno;
  return 0;
}

int FileRewrite::Begin(const std::string& path, bool makeDirs) {
  m_path = path;
  int rc = m_lock.Lock(LockPathFor(path), true, makeDirs);
  if (rc < 0) return rc;
  if (unlink(TemporaryFor(path).c_str()) < 0 && errno != ENOENT) return -errno;
  return 0;
}

int FileRewrite::Read(std::string& content, bool* missing) const {
  int rc = ReadWholeFile(m_path, content);
  if (missing != nullptr) *missing = rc == -ENOENT;
  if (rc == -ENOENT) {
    content.clear();
    return 0;
  }
  return rc;
}

int FileRewrite::Commit(const std::string& content, mode_t mode) {
  if (!m_lock.Held()) return -ENOLCK;
  ReadScopeWrote();  // this thread's next read sees the new file
  struct stat st;
  if (stat(m_path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  const std::string tmp = TemporaryFor(m_path);
  // Exclusive and without following links: the name belongs to the lock
  // holder, and Begin removed whatever stood there.
  UniqueFd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.Valid()) return -errno;
  int rc = WriteAll(fd.Get(), content.data(), content.size());
  if (rc == 0 && fchmod(fd.Get(), mode) < 0) rc = -errno;
  if (rc == 0 && fsync(fd.Get()) < 0) rc = -errno;
  if (fd.Close() < 0 && rc == 0) rc = -errno;
  if (rc == 0 && rename(tmp.c_str(), m_path.c_str()) < 0) rc = -errno;
  if (rc < 0) {
    unlink(tmp.c_str());
    return rc;
  }
  const UniqueFd folder(open(DirName(m_path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The rename is durable once the folder is; a folder that cannot be
  // synced leaves the new file in place all the same.
  if (folder.Valid()) IgnoreResult(fsync(folder.Get()));
  return 0;
}

FileLock::~FileLock() { Unlock(); }

int FileLock::Lock(const std::string& lockPath, bool exclusive, bool makeDirs) {
  Unlock();
  if (makeDirs) {
    int rc = MakeDirs(DirName(lockPath));
    if (rc < 0) return rc;
  }
  UniqueFd fd(open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!fd.Valid()) return -errno;
  while (flock(fd.Get(), exclusive ? LOCK_EX : LOCK_SH) < 0) {
    if (errno != EINTR) return -errno;
  }
  m_fd = std::move(fd);
  return 0;
}

// Closing the only descriptor releases the flock.
void FileLock::Unlock() { m_fd.Reset(); }

std::string ReplaceLines(const std::string& content,
                         const std::function<bool(std::string_view)>& matches,
                         const std::string& block) {
  std::string out;
  out.reserve(content.size() + block.size() + 1);
  bool placed = false;
  ForEachLine(content, [&](std::string_view line, std::string_view whole) {
    if (matches(line)) {
      if (!placed) out += block;
      placed = true;
    } else {
      out += whole;
    }
  });
  if (!placed && !block.empty()) {
    if (!out.empty() && out.back() != '\n') out += '\n';
    out += block;
  }
  return out;
}

}  // namespace platform
}  // namespace quor
