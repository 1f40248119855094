// Named tokens: made once and shown once, kept as a hash, accepted only
// from private files of the host's user, and noticed at once when a file
// comes or goes.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "audit.h"
#include "temp_dir.h"
#include "token.h"
#include "token_store.h"

namespace quor::host {
namespace {

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class TokenStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE((parent_ = MakeTempDir("host-tokens-")).empty());
    dir_ = parent_ + "/tokens";
  }
  void TearDown() override {
    SetAuditSink(nullptr);
    ASSERT_EQ(0, system(("rm -rf '" + parent_ + "'").c_str()));
  }
  std::string parent_, dir_;
};

TEST_F(TokenStoreTest, MadeOnceKeptAsAHashAndMatchedByItsScope) {
  std::string rw, ro, error;
  const mode_t before = umask(0);
  ASSERT_TRUE(MakeNamedToken(dir_, "fleet", true, &rw, &error)) << error;
  ASSERT_TRUE(MakeNamedToken(dir_, "monitor", false, &ro, &error)) << error;
  umask(before);
  EXPECT_EQ(43u, rw.size());
  EXPECT_GE(TokenStrengthBits(rw), kMinTokenBits);
  struct stat st;
  ASSERT_EQ(0, stat(dir_.c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 07777);
  ASSERT_EQ(0, stat((dir_ + "/fleet").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  const std::string text = Read(dir_ + "/fleet");
  EXPECT_EQ(std::string::npos, text.find(rw));  // a read of the folder hands out no token
  EXPECT_NE(std::string::npos, text.find("scope=read-write\nsha256=" + SecretHash(rw) + "\n")) << text;
  // Never replaced; a bad name is refused.
  std::string again;
  EXPECT_FALSE(MakeNamedToken(dir_, "fleet", false, &again, &error));
  EXPECT_EQ("the token fleet is already there (" + dir_ + "/fleet); remove the file first to make a new one", error);
  EXPECT_EQ(text, Read(dir_ + "/fleet"));
  for (const char* bad : {"", ".hidden", "a/b", "a b", "é"}) EXPECT_FALSE(MakeNamedToken(dir_, bad, true, &again, &error)) << bad;

  TokenStore store(dir_, geteuid());
  ASSERT_TRUE(store.Start(&error)) << error;
  const std::optional<NamedToken> fleet = store.Match(rw), monitor = store.Match(ro);
  ASSERT_TRUE(fleet && monitor);
  EXPECT_EQ("fleet", fleet->name);
  EXPECT_EQ(Role::kAdministrator, RoleOf(*fleet));
  EXPECT_EQ("monitor", monitor->name);
  EXPECT_EQ(Role::kViewer, RoleOf(*monitor));
  for (const std::string& wrong : {std::string(), rw.substr(1), rw + "x", SecretHash(rw)})
    EXPECT_FALSE(store.Match(wrong)) << wrong;
}

// Only the host's user's files open to nobody else, with a valid name and
// text, count; each one refused says why.
TEST_F(TokenStoreTest, RefusesFilesOthersCouldHaveWritten) {
  ASSERT_EQ(0, mkdir(dir_.c_str(), 0700));
  const std::string hash = std::string(64, 'a');
  const struct {
    const char* name;
    std::string text;
    mode_t mode;
    bool taken;
  } cases[] = {
      {"good", "# c\nscope=read-only\nsha256=" + hash + "\n", 0600, true},
      {"order", "sha256=" + hash + "\nscope=read-write", 0400, true},
      {"group", "scope=read-only\nsha256=" + hash + "\n", 0640, false},
      {"others", "scope=read-only\nsha256=" + hash + "\n", 0604, false},
      {"noscope", "sha256=" + hash + "\n", 0600, false},
      {"twoscopes", "scope=read-only\nscope=read-write\nsha256=" + hash + "\n", 0600, false},
      {"shorthash", "scope=read-only\nsha256=" + hash.substr(1) + "\n", 0600, false},
      {"upperhash", "scope=read-only\nsha256=" + std::string(64, 'A') + "\n", 0600, false},
      {"extra", "scope=read-only\nsha256=" + hash + "\nname=x\n", 0600, false},
      {"bad name!", "scope=read-only\nsha256=" + hash + "\n", 0600, false},
  };
  for (const auto& c : cases) {
    const std::string path = dir_ + "/" + c.name;
    std::ofstream(path) << c.text;
    ASSERT_EQ(0, chmod(path.c_str(), c.mode));
  }
  ASSERT_EQ(0, symlink((dir_ + "/good").c_str(), (dir_ + "/link").c_str()));
  std::ofstream(dir_ + "/.good.new") << "scope=read-only\nsha256=" + hash + "\n";  // being made
  std::vector<std::string> problems;
  const std::vector<NamedToken> tokens = ReadTokenDir(dir_, geteuid(), &problems);
  std::vector<std::string> names;
  for (const NamedToken& token : tokens) names.push_back(token.name);
  EXPECT_EQ((std::vector<std::string>{"good", "order"}), names);
  EXPECT_EQ(9u, problems.size());
  for (const auto& c : cases) {
    if (c.taken) continue;
    bool said = false;
    for (const std::string& problem : problems) said = said || problem.find("/" + std::string(c.name) + ":") != std::string::npos;
    EXPECT_TRUE(said) << c.name;
  }
  // Another user's files, and a folder others may write, give none.
  EXPECT_TRUE(ReadTokenDir(dir_, geteuid() + 1, &problems).empty());
  ASSERT_EQ(0, chmod(dir_.c_str(), 0770));
  problems.clear();
  EXPECT_TRUE(ReadTokenDir(dir_, geteuid(), &problems).empty());
  ASSERT_EQ(1u, problems.size());
  EXPECT_NE(std::string::npos, problems[0].find("is not this user's alone")) << problems[0];
  problems.clear();
  EXPECT_TRUE(ReadTokenDir(parent_ + "/none", geteuid(), &problems).empty());
  EXPECT_TRUE(problems.empty());
}

// Waits for the watch to say the folder changed, then takes it in.
void AwaitChange(TokenStore& store) {
  pollfd fd = {store.WatchFd(), POLLIN, 0};
  ASSERT_EQ(1, poll(&fd, 1, 10000)) << "no change seen";
  store.Refresh();
}

TEST_F(TokenStoreTest, NoticesTokensComeAndGoAndTheFolderItself) {
  std::vector<std::string> said;
  SetAuditSink([&said](const std::string& line) { said.push_back(line); });
  std::string error, token;
  TokenStore store(dir_, geteuid());  // the folder is not there yet
  ASSERT_TRUE(store.Start(&error)) << error;
  ASSERT_TRUE(MakeNamedToken(dir_, "fleet", false, &token, &error)) << error;
  while (!store.Match(token)) AwaitChange(store);
  EXPECT_EQ((std::vector<std::string>{"token fleet added (read-only) in " + dir_}), said);

  ASSERT_EQ(0, unlink((dir_ + "/fleet").c_str()));
  while (store.Match(token)) AwaitChange(store);
  EXPECT_EQ("token fleet revoked: its file left " + dir_, said.back());

  // The whole folder replaced, then removed.
  ASSERT_TRUE(MakeNamedToken(parent_ + "/next", "fleet", true, &token, &error)) << error;
  ASSERT_EQ(0, rmdir(dir_.c_str()));
  ASSERT_EQ(0, rename((parent_ + "/next").c_str(), dir_.c_str()));
  while (!store.Match(token)) AwaitChange(store);
  EXPECT_EQ("token fleet added (read-write) in " + dir_, said.back());
  ASSERT_EQ(0, system(("rm -rf '" + dir_ + "'").c_str()));
  while (store.Match(token)) AwaitChange(store);
}

}  // namespace
}  // namespace quor::host
