#include "files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "ignore_result.h"
#include "unique_fd.h"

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

}  // namespace

std::string DirName(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string LockPathFor(const std::string& path) {
  std::string dir = DirName(path);
  return (dir == "/" ? "" : dir) + "/." + BaseName(path) + ".lock";
}

int ReadWholeFile(const std::string& path, std::string& content) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return -errno;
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

int MakeDirs(const std::string& dir) {
  if (dir.empty() || dir == "/" || dir == ".") return 0;
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : -ENOTDIR;
  int rc = MakeDirs(DirName(dir));
  if (rc < 0) return rc;
  if (mkdir(dir.c_str(), 0755) < 0 && errno != EEXIST) return -errno;
  return 0;
}

int WriteFileAtomic(const std::string& path, const std::string& content, mode_t mode) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  std::string dir = DirName(path);
  std::string tmpl = (dir == "/" ? "" : dir) + "/." + BaseName(path) + ".tmpXXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  UniqueFd fd(mkostemp(name.data(), O_CLOEXEC));
  if (!fd.Valid()) return -errno;
  int rc = WriteAll(fd.Get(), content.data(), content.size());
  if (rc == 0 && fchmod(fd.Get(), mode) < 0) rc = -errno;
  if (rc == 0 && fsync(fd.Get()) < 0) rc = -errno;
  if (fd.Close() < 0 && rc == 0) rc = -errno;
  if (rc == 0 && rename(name.data(), path.c_str()) < 0) rc = -errno;
  if (rc < 0) {
    unlink(name.data());
    return rc;
  }
  const UniqueFd folder(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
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
