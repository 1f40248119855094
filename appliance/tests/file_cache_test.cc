// The configuration-file cache: whatever a writer does to a file, the next
// read sees it, whether the file was kept in the cache or not.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "file_cache.h"
#include "qlibc.h"
#include "temp_root.h"

namespace {

using quor::test::TempRoot;
using quor::test::WriteFile;

// QLIBCFileCheckKeyValue's answer for key=value in the appliance file.
int Check(const char* file, const char* value) { return QLIBCFileCheckKeyValue(file, "key", value, 0); }

// Writes a new file beside `path` and renames it over, as the layer's writers do.
void ReplaceByRename(const std::string& path, const std::string& content) {
  const std::string tmp = path + ".new";
  WriteFile(tmp, content);
  ASSERT_EQ(0, std::rename(tmp.c_str(), path.c_str()));
}

TEST(FileCache, FileJustWrittenEditedInPlaceAtOnceIsSeen) {
  TempRoot root;
  // Same size, same inode, likely the same timestamp tick.
  for (int i = 0; i < 20; ++i) {
    const char* value = i % 2 ? "b" : "a";
    WriteFile(root("/etc/fresh.conf"), std::string("key=\"") + value + "\"\n");
    EXPECT_EQ(1, Check("/etc/fresh.conf", value)) << i;
  }
}

// A clock a little later than the real one, so that a file just written
// counts as old enough to keep; the real clock is back when the object goes.
class LaterClock {
 public:
  LaterClock() { quor::platform::SetFileCacheClock(&Now); }
  ~LaterClock() { quor::platform::SetFileCacheClock(nullptr); }

 private:
  static time_t Now() { return time(nullptr) + quor::platform::kFileCacheSettleSeconds + 1; }
};

// Returns once the kernel stamps a change later than `st`'s ctime, so that
// any change made afterwards shows in the timestamps of the file.
void AwaitLaterTimestamp(const std::string& scratch, const struct stat& st) {
  for (;;) {
    WriteFile(scratch, "tick\n");
    struct stat now;
    ASSERT_EQ(0, stat(scratch.c_str(), &now));
    if (now.st_ctim.tv_sec != st.st_ctim.tv_sec || now.st_ctim.tv_nsec != st.st_ctim.tv_nsec) return;
  }
}

TEST(FileCache, KeptFileChangedInAnyWayIsSeenAtOnce) {
  TempRoot root;
  LaterClock later;
  const char* inPlace = "/etc/in-place.conf";
  const char* renamed = "/etc/renamed.conf";
  const char* oldTime = "/etc/old-time.conf";
  for (const char* file : {inPlace, renamed, oldTime}) WriteFile(root(file), "key=\"old\"\n");
  struct stat before;
  ASSERT_EQ(0, stat(root(oldTime).c_str(), &before));

  // Every file is kept and served from the cache (a second read is a hit).
  for (const char* file : {inPlace, renamed, oldTime}) {
    ASSERT_EQ(1, Check(file, "old"));
    const unsigned long hits = quor::platform::FileCacheHits();
    ASSERT_EQ(1, Check(file, "old"));
    ASSERT_GT(quor::platform::FileCacheHits(), hits) << file << " was not served from the cache";
  }
  // The files were written in the same timestamp tick or earlier.
  AwaitLaterTimestamp(root("/etc/scratch"), before);

  // Same size every time, so only the inode or the timestamps tell.
  WriteFile(root(inPlace), "key=\"new\"\n");
  EXPECT_EQ(1, Check(inPlace, "new"));
  ReplaceByRename(root(renamed), "key=\"new\"\n");
  EXPECT_EQ(1, Check(renamed, "new"));
  // An edit that puts the old mtime back still changes the ctime.
  WriteFile(root(oldTime), "key=\"new\"\n");
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(0, utimensat(AT_FDCWD, root(oldTime).c_str(), times, 0));
  EXPECT_EQ(1, Check(oldTime, "new"));
  // Removed: the read fails as an uncached one does.
  ASSERT_EQ(0, unlink(root(inPlace).c_str()));
  EXPECT_LT(Check(inPlace, "new"), 0);
  EXPECT_EQ(QLIBC_ERR_NOT_FOUND, QLIBCErrGet());
}

TEST(FileCache, ConcurrentReadersWhileTheFileIsReplaced) {
  TempRoot root;
  const std::string path = root("/etc/busy.conf");
  WriteFile(path, "key=\"v0\"\n");
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!done.load()) {
        // Every version has a value of the form vN; a failed read is a fault.
        if (Check("/etc/busy.conf", "none") != 0) ++bad;
        if (QLIBCFileCheckKeyValue("/etc/quorinfo.conf", "dns_mode", "auto", 0) != 1) ++bad;
      }
    });
  }
  for (int i = 1; i <= 200; ++i) ReplaceByRename(path, "key=\"v" + std::to_string(i) + "\"\n");
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(0, bad.load());
  EXPECT_EQ(1, Check("/etc/busy.conf", "v200"));
}

}  // namespace
