#include "token.h"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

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
  char path[] = "/tmp/host-token-XXXXXX";
  const int fd = mkstemp(path);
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
  unlink(path);
  EXPECT_FALSE(ReadTokenFile(path, &token, &error));
}

}  // namespace
}  // namespace quor::host
