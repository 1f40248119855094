#include "token.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace quor::host {
namespace {

TEST(TokenTest, MatchesOnlyTheExactToken) {
  EXPECT_TRUE(TokenMatches("s3cret", "s3cret"));
  EXPECT_FALSE(TokenMatches("s3cre", "s3cret"));
  EXPECT_FALSE(TokenMatches("s3cret!", "s3cret"));
  EXPECT_FALSE(TokenMatches("S3cret", "s3cret"));
  EXPECT_FALSE(TokenMatches("", "s3cret"));
  EXPECT_FALSE(TokenMatches(std::string("s3cret\0", 7), "s3cret"));
}

TEST(TokenTest, ReadsBearerHeader) {
  EXPECT_TRUE(AuthorizationMatches("Bearer s3cret", "s3cret"));
  EXPECT_TRUE(AuthorizationMatches("bearer   s3cret  ", "s3cret"));
  EXPECT_FALSE(AuthorizationMatches(nullptr, "s3cret"));
  EXPECT_FALSE(AuthorizationMatches("", "s3cret"));
  EXPECT_FALSE(AuthorizationMatches("s3cret", "s3cret"));
  EXPECT_FALSE(AuthorizationMatches("Basic s3cret", "s3cret"));
  EXPECT_FALSE(AuthorizationMatches("Bearer", "s3cret"));
  EXPECT_FALSE(AuthorizationMatches("Bearer ", "s3cret"));
  EXPECT_FALSE(AuthorizationMatches("Bearer s3cret x", "s3cret"));
  EXPECT_FALSE(AuthorizationMatches("Bearers3cret", "s3cret"));
}

TEST(TokenTest, ReadsFirstLineOfTokenFileAndNeverEchoesIt) {
  std::string path = quor::TempTemplate("host-token-");
  const int fd = mkstemp(path.data());
  ASSERT_GE(fd, 0);
  close(fd);
  struct Case {
    std::string content;
    bool ok;
    std::string token;
  };
  const std::vector<Case> cases = {
      {"abc-123\n", true, "abc-123"},
      {"abc-123\r\nsecond line\n", true, "abc-123"},
      {"abc-123", true, "abc-123"},
      {"", false, ""},
      {"\nabc\n", false, ""},
      {"two words\n", false, ""},
      {"tab\there\n", false, ""},
      {std::string(4097, 'x'), false, ""},
  };
  for (const Case& c : cases) {
    std::ofstream(path, std::ios::trunc) << c.content;
    std::string token = "untouched", error;
    EXPECT_EQ(c.ok, ReadTokenFile(path, &token, &error)) << c.content;
    EXPECT_EQ(c.ok ? c.token : "untouched", token);
    if (!c.ok) {
      EXPECT_FALSE(error.empty());
      EXPECT_EQ(std::string::npos, error.find("words")) << error;
      EXPECT_EQ(std::string::npos, error.find("here")) << error;
    }
  }
  std::string token, error;
  unlink(path.c_str());
  EXPECT_FALSE(ReadTokenFile(path, &token, &error));
}

// Only a private regular file is a token file, and no more of it is read
// than a token can be: /dev/zero would otherwise be read until memory ran out.
TEST(TokenTest, RefusesFilesThatAreNotPrivateRegularFiles) {
  std::string dir = quor::TempTemplate("host-token-");
  ASSERT_NE(nullptr, mkdtemp(dir.data()));
  const std::string file = std::string(dir) + "/token", fifo = std::string(dir) + "/fifo";
  std::ofstream(file) << "abc-123\n";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  struct Case {
    std::string path;
    mode_t mode;  // of `file`
    std::string message;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {file, 0600, ""},
      {file, 0400, ""},
      {file, 0640, "is open to group or others (mode 0640); make it private: chmod 600 " + file},
      {file, 0604, "mode 0604"},
      {file, 0620, "mode 0620"},
      {dir, 0600, std::string("token file ") + dir + " is a folder; give the path of the file"},
      {fifo, 0600, "is not a regular file"},
      {"/dev/zero", 0600, "is not a regular file"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(0, chmod(file.c_str(), c.mode));
    std::string token = "untouched", error;
    EXPECT_EQ(c.message.empty(), ReadTokenFile(c.path, &token, &error)) << c.path << " " << error;
    EXPECT_EQ(c.message.empty() ? "abc-123" : "untouched", token) << c.path;
    EXPECT_NE(std::string::npos, error.find(c.message)) << error;
  }
  // A first line far longer than a token is refused without reading it all.
  chmod(file.c_str(), 0600);
  std::ofstream(file, std::ios::trunc) << "x";
  ASSERT_EQ(0, truncate(file.c_str(), 1 << 30));
  std::string token, error;
  EXPECT_FALSE(ReadTokenFile(file, &token, &error));
  EXPECT_NE(std::string::npos, error.find("holds no token of 1 to 4096 characters")) << error;
  unlink(file.c_str());
  unlink(fifo.c_str());
  rmdir(dir.c_str());
}

// A token must hold 128 bits: the length a random token of its alphabet
// needs, and no fewer distinct characters than a random one shows.
TEST(TokenTest, StrengthByLengthAndAlphabet) {
  struct Case {
    std::string token;
    bool strong;
  };
  const std::vector<Case> cases = {
      {"s3cret", false},
      {"x", false},
      {"0123456789abcdef0123456789abcde", false},   // 31 hex digits: 124 bits
      {"0123456789abcdef0123456789abcdef", true},   // 32: 128
      {"Ab3-_xYz09QrStUvWkLmNo", true},             // 22 base64url characters: 132
      {"Ab3-_xYz09QrStUvWkLmN", false},             // 21: 126
      {"abcdefghijklmnopqrstuvwxyzab", true},       // 28 lower-case letters: 131
      {"abcdefghijklmnopqrstuvwxyza", false},       // 27: 126
      {"01234567890123456789012345678901234567", false},  // 38 digits: 126
      {"012345678901234567890123456789012345678", true},  // 39: 129
      {std::string(64, 'a'), false},                // one character, however long
      {"abababababababababababababababababababab", false},
      {"wxyzwxyzwxyzwxyzwxyzwxyzwxyzwxyzwxyzwxyz", false},    // 4 distinct, 40 long
      {"abcdefgabcdefgabcdefgabcdefgabcdefgabcdefg", false},  // 7 distinct, 42 long
      {"abcdefghabcdefghabcdefghabcdefghabcdefgh", true},     // 8 distinct, 40 long: 188 bits
      {"q3Ld7+Yp0aV/9sBn2Zc6XkWm1Ee4Rt8Ui5Oo7Hh3Gg0=", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.strong, TokenStrengthBits(c.token) >= kMinTokenBits) << c.token << " " << TokenStrengthBits(c.token);
  std::string error;
  EXPECT_FALSE(CheckTokenStrength("s3cret", "/etc/t", &error));
  EXPECT_EQ("the token in /etc/t is too easy to guess (it holds less than 128 bits of randomness); make a new one "
            "with 'quor-webapi token new /etc/t' (after removing the old file) or "
            "'head -c 32 /dev/urandom | base64 > /etc/t'",
            error);
}

TEST(TokenTest, NewTokensAreStrongDistinctAndWrittenPrivately) {
  std::string a, b, error;
  ASSERT_TRUE(NewToken(&a, &error)) << error;
  ASSERT_TRUE(NewToken(&b, &error)) << error;
  EXPECT_EQ(43u, a.size());
  EXPECT_NE(a, b);
  EXPECT_EQ(std::string::npos, a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"));
  EXPECT_GE(TokenStrengthBits(a), kMinTokenBits);

  const std::string dir = quor::MakeTempDir("host-token-");
  ASSERT_FALSE(dir.empty());
  const std::string path = dir + "/token";
  const mode_t before = umask(0);
  const bool written = WriteNewTokenFile(path, &error);
  umask(before);
  ASSERT_TRUE(written) << error;
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  std::string token;
  ASSERT_TRUE(ReadTokenFile(path, &token, &error)) << error;
  EXPECT_TRUE(CheckTokenStrength(token, path, &error));
  // An existing file is never replaced.
  EXPECT_FALSE(WriteNewTokenFile(path, &error));
  EXPECT_EQ(path + " is already there; it is never replaced (remove it first for a new token)", error);
  std::string again;
  ASSERT_TRUE(ReadTokenFile(path, &again, &error));
  EXPECT_EQ(token, again);
  unlink(path.c_str());
  rmdir(dir.c_str());
}

}  // namespace
}  // namespace quor::host
