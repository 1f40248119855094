#include "file_cache.h"

#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <unordered_map>

#include "files.h"

namespace quor {
namespace platform {

namespace {

// Bounds of what is kept: the layer reads a handful of small files.
constexpr size_t kMaxEntries = 64;
constexpr off_t kMaxFileSize = 64 * 1024;

struct Identity {
  dev_t dev;
  ino_t ino;
  off_t size;
  mode_t mode;
  struct timespec mtime;
  struct timespec ctime;
};

bool Same(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool Same(const Identity& a, const Identity& b) {
  return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mode == b.mode &&
         Same(a.mtime, b.mtime) && Same(a.ctime, b.ctime);
}

Identity IdentityOf(const struct stat& st) {
  return Identity{st.st_dev, st.st_ino, st.st_size, st.st_mode, st.st_mtim, st.st_ctim};
}

// A change within the timestamp granularity of a file just written would
// leave its stat as it was; a file whose timestamps are older than that
// margin gets new ones on any change, so only such files are kept.
time_t RealNow() {
  struct timespec now;
  return clock_gettime(CLOCK_REALTIME, &now) == 0 ? now.tv_sec : 0;
}

std::atomic<time_t (*)()> gClock{&RealNow};

bool Settled(const struct stat& st) {
  const time_t now = gClock.load(std::memory_order_relaxed)();
  if (now == 0) return false;
  const time_t limit = now - kFileCacheSettleSeconds;
  return st.st_mtim.tv_sec < limit && st.st_ctim.tv_sec < limit;
}

// Only regular files any user may read are kept, so the cache never serves
// a process what its credentials of the moment would not let it read.
bool Cacheable(const struct stat& st) {
  return S_ISREG(st.st_mode) && (st.st_mode & S_IROTH) && st.st_size <= kMaxFileSize;
}

struct Entry {
  Identity identity;
  std::shared_ptr<const std::string> content;
};

std::mutex gMutex;
std::unordered_map<std::string, Entry> gEntries;
std::atomic<unsigned long> gHits{0};

}  // namespace

int ReadFileCached(const std::string& path, std::shared_ptr<const std::string>& content) {
  struct stat st;
  // Whatever makes stat fail makes open fail with the same errno.
  if (stat(path.c_str(), &st) != 0) return -errno;
  const Identity seen = IdentityOf(st);
  const bool cacheable = Cacheable(st);
  if (cacheable) {
    std::lock_guard<std::mutex> lock(gMutex);
    auto it = gEntries.find(path);
    if (it != gEntries.end() && Same(it->second.identity, seen)) {
      content = it->second.content;
      gHits.fetch_add(1, std::memory_order_relaxed);
      return 0;
    }
  }
  auto text = std::make_shared<std::string>();
  int rc = ReadWholeFile(path, *text);
  if (rc < 0) return rc;
  // Kept under the identity seen before the read: a change after that stat
  // gives the file another identity, so the next call reads it again.
  if (cacheable && Settled(st)) {
    std::lock_guard<std::mutex> lock(gMutex);
    if (gEntries.size() >= kMaxEntries && gEntries.find(path) == gEntries.end()) {
      gEntries.erase(gEntries.begin());
    }
    gEntries[path] = Entry{seen, text};
  }
  content = std::move(text);
  return 0;
}

unsigned long FileCacheHits() { return gHits.load(std::memory_order_relaxed); }

void SetFileCacheClock(time_t (*now)()) { gClock.store(now != nullptr ? now : &RealNow); }

}  // namespace platform
}  // namespace quor
