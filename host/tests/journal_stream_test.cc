/*
 * Checks how a JOURNAL_STREAM value is matched against a file's device and inode, first with fixed
 * numbers and then against the real standard error of the process. The second test changes state
 * that the whole process shares, descriptor 2 and the environment. It therefore stores each answer
 * in a bool, puts both back, and only then judges the answers.
 */
#include "journal_stream.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "unique_fd.h"

namespace {

TEST(JournalStream, NamesOnlyTheExactFile) {
  const struct {
    const char* value;
    bool names;
  } cases[] = {
      {"8:1234", true},
      {"8:1235", false},
      {"9:1234", false},
      {"8:1234 ", false},
      {"8:1234:1", false},
      {"8:", false},
      {":1234", false},
      {"-8:1234", false},
      {"8:+1234", false},
      {"0x8:1234", false},
      {"8:99999999999999999999999", false},
      {"", false},
      {nullptr, false},
  };
  // A match needs bare decimal digits on both sides of one colon, equal to 8 and 1234. A trailing
  // space, a sign, a hex prefix or an oversized number makes the value name nothing; it is not
  // trimmed or wrapped.
  for (const auto& c : cases) {
    EXPECT_EQ(quor::host::JournalStreamNames(c.value, 8, 1234), c.names) << (c.value ? c.value : "(null)");
  }
}

// Standard error swapped for a socket, as the service manager connects it,
// with JOURNAL_STREAM set or not, naming it or another file.
TEST(JournalStream, StandardErrorIsTheStreamTheVariableNames) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  quor::UniqueFd a(pair[0]), b(pair[1]);
  quor::UniqueFd saved(dup(STDERR_FILENO));
  ASSERT_GE(saved.Get(), 0);
  struct stat st {};
  ASSERT_EQ(fstat(a.Get(), &st), 0);
  const std::string self = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  // Same device, inode one higher, so a check that compared only the device would be caught.
  const std::string other = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1);
  const char* before = getenv("JOURNAL_STREAM");
  // Copied because the setenv calls below may invalidate the pointer from getenv; after them,
  // before is only tested for null, to tell unset from empty.
  const std::string kept = before ? before : "";

  ASSERT_EQ(dup2(a.Get(), STDERR_FILENO), STDERR_FILENO);
  setenv("JOURNAL_STREAM", self.c_str(), 1);
  const bool named = quor::host::StandardErrorIsJournal();
  setenv("JOURNAL_STREAM", other.c_str(), 1);
  const bool otherNamed = quor::host::StandardErrorIsJournal();
  unsetenv("JOURNAL_STREAM");
  const bool unset = quor::host::StandardErrorIsJournal();
  // Restored before the last probe, so that the variable names the socket while descriptor 2 no
  // longer is that socket.
  ASSERT_EQ(dup2(saved.Get(), STDERR_FILENO), STDERR_FILENO);
  // The variable inherited by a program whose standard error went elsewhere.
  setenv("JOURNAL_STREAM", self.c_str(), 1);
  const bool redirected = quor::host::StandardErrorIsJournal();
  if (before) setenv("JOURNAL_STREAM", kept.c_str(), 1); else unsetenv("JOURNAL_STREAM");

  EXPECT_TRUE(named);
  EXPECT_FALSE(otherNamed);
  EXPECT_FALSE(unset);
  EXPECT_FALSE(redirected);
}

}  // namespace
