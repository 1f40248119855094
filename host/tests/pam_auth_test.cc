// The PAM check against a stack of the test's own: the right password of
// an account the stack lets in, and nothing else.
#include <gtest/gtest.h>

#include "pam_auth.h"
#include "pam_fixture.h"

namespace quor::host {
namespace {

TEST(PamAuthTest, OnlyTheRightPasswordOfAnAccountTheStackTakes) {
  const test::PamStack pam;
  if (!pam.ready()) GTEST_SKIP() << "no pam_matrix (libpam-wrapper) here";
  const struct {
    const char* account;
    const char* password;
    bool ok;
    const char* reason;
  } cases[] = {
      {"alice", "alice-secret", true, ""},
      {"bob", "bob-secret", true, ""},
      {"alice", "bob-secret", false, "Authentication failure"},
      {"alice", "alice-secre", false, "Authentication failure"},
      {"alice", "", false, "Authentication failure"},
      {"mallory", "alice-secret", false, "Authentication failure"},
      // Its password is right, but the account stack lets it use another service only.
      {"dave", "dave-secret", false, "Permission denied"},
  };
  for (const auto& c : cases) {
    const PamVerdict verdict = PamCheck(kPamService, pam.dir(), c.account, c.password, "192.0.2.7");
    EXPECT_EQ(c.ok, verdict.ok) << c.account << " " << c.password;
    EXPECT_EQ(c.reason, verdict.reason) << c.account << " " << c.password;
  }
  // A service the system lacks is its "other", which lets nobody in.
  const PamVerdict missing = PamCheck("no-such-service", pam.dir(), "alice", "alice-secret", "192.0.2.7");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ("Authentication failure", missing.reason);
}

}  // namespace
}  // namespace quor::host
