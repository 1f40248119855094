// The configuration-file cache: whatever anyone does to a file, its folder
// or a folder above it, the next read sees it, whether the file was kept in
// the cache or not.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "file_cache.h"
#include "qlibc.h"
#include "read_scope.h"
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

// Reads the file twice and answers whether the second read came from the
// cache.
bool Kept(const char* file, const char* value) {
  if (Check(file, value) != 1) return false;
  const unsigned long hits = quor::platform::FileCacheHits();
  return Check(file, value) == 1 && quor::platform::FileCacheHits() > hits;
}

TEST(FileCache, KeptFileChangedInAnyWayIsSeenByTheNextCall) {
  TempRoot root;
  const char* file = "/etc/kept.conf";
  const std::string path = root(file);
  struct Step {
    const char* change;
    std::function<void()> make;
  };
  // Every change writes the same number of bytes, within the same timestamp
  // tick as the read before it, so nothing but the notification tells.
  const std::vector<Step> steps = {
      {"rewritten in place", [&] { WriteFile(path, "key=\"v1\"\n"); }},
      {"replaced by rename", [&] { ReplaceByRename(path, "key=\"v2\"\n"); }},
      {"rewritten with its old timestamps put back",
       [&] {
         struct stat st;
         ASSERT_EQ(0, stat(path.c_str(), &st));
         WriteFile(path, "key=\"v3\"\n");
         const struct timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0));
       }},
      {"written by another process", [&] {
         ASSERT_EQ(0, quor::test::Run("sh", {"-c", "printf 'key=\"v4\"\\n' > \"$0\"", path}));
       }},
      {"written through another link",
       [&] {
         const std::string other = root("/var/kept-link");
         ASSERT_EQ(0, link(path.c_str(), other.c_str()));
         WriteFile(other, "key=\"v5\"\n");
         ASSERT_EQ(0, unlink(other.c_str()));
       }},
      {"removed and written again",
       [&] {
         ASSERT_EQ(0, unlink(path.c_str()));
         WriteFile(path, "key=\"v6\"\n");
       }},
      {"its folder replaced",
       [&] {
         ASSERT_EQ(0, rename(root("/etc").c_str(), root("/etc.old").c_str()));
         WriteFile(path, "key=\"v7\"\n");
       }},
      {"a folder above replaced",
       [&] {
         ASSERT_EQ(0, rename(root.Path().c_str(), (root.Path() + ".old").c_str()));
         std::filesystem::create_directories(root("/etc"));
         WriteFile(path, "key=\"v8\"\n");
       }},
  };
  WriteFile(path, "key=\"v0\"\n");
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(steps[i].change);
    const std::string before = "v" + std::to_string(i);
    const std::string after = "v" + std::to_string(i + 1);
    ASSERT_TRUE(Kept(file, before.c_str())) << "not served from the cache";
    steps[i].make();
    EXPECT_EQ(1, Check(file, after.c_str()));
  }
  // Removed: the read fails as an uncached one does; the missing file is
  // kept as missing, and its creation is seen too.
  ASSERT_EQ(0, unlink(path.c_str()));
  EXPECT_LT(Check(file, "v8"), 0);
  EXPECT_EQ(QLIBC_ERR_NOT_FOUND, QLIBCErrGet());
  EXPECT_LT(Check(file, "v8"), 0);
  WriteFile(path, "key=\"v9\"\n");
  EXPECT_EQ(1, Check(file, "v9"));
  // Made by a rename, as every writer of the layer makes its files.
  ASSERT_EQ(0, unlink(path.c_str()));
  EXPECT_LT(Check(file, "v9"), 0);
  const unsigned long hits = quor::platform::FileCacheHits();
  EXPECT_LT(Check(file, "v9"), 0);
  ASSERT_GT(quor::platform::FileCacheHits(), hits) << "the missing file was not kept as missing";
  ReplaceByRename(path, "key=\"v10\"\n");
  EXPECT_EQ(1, Check(file, "v10"));
  std::filesystem::remove_all(root.Path() + ".old");
}

// Inside a read scope the reads trust the scope's one look. A file renamed
// into place just before the scope is seen whichever read comes first, also
// when another thread has taken the change from the queue meanwhile; the
// thread's own write inside the scope is seen by its next read.
TEST(FileCache, ReadScopeSeesWhatChangedBeforeItAndItsOwnWrites) {
  TempRoot root;
  WriteFile(root("/etc/a.conf"), "key=\"a0\"\n");
  WriteFile(root("/etc/b.conf"), "key=\"b0\"\n");
  ASSERT_TRUE(Kept("/etc/a.conf", "a0"));
  ASSERT_TRUE(Kept("/etc/b.conf", "b0"));
  for (int i = 1; i <= 4; ++i) {
    SCOPED_TRACE(i);
    const std::string before = "a" + std::to_string(i - 1);
    const std::string a = "a" + std::to_string(i);
    const std::string b = "b" + std::to_string(i);
    ReplaceByRename(root("/etc/b.conf"), "key=\"" + b + "\"\n");
    // Every other round another thread reads first.
    if (i % 2 == 0) std::thread([&] { EXPECT_EQ(1, Check("/etc/b.conf", b.c_str())); }).join();
    const unsigned long looks = quor::platform::ReadScopeLooks();
    QLIBCReadScopeBegin();
    EXPECT_EQ(1, Check("/etc/a.conf", before.c_str()));  // the scope looks here
    EXPECT_EQ(1, Check("/etc/b.conf", b.c_str()));
    ASSERT_EQ(0, QLIBCFileSetKeyValue("/etc/a.conf", "key", a.c_str(), "%s=\"%s\"\n"));
    EXPECT_EQ(1, Check("/etc/a.conf", a.c_str()));
    EXPECT_EQ(1, Check("/etc/b.conf", b.c_str()));
    QLIBCReadScopeEnd();
    // The first read and the first after the write.
    EXPECT_EQ(2u, quor::platform::ReadScopeLooks() - looks);
  }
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
