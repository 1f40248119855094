// The domain state file.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "quor_domain.h"
#include "qlibc.h"
#include "temp_root.h"

namespace {

using quor::test::ReadFile;
using quor::test::TempRoot;
using quor::test::WriteFile;

// Queries and joins meet in one state file, domain.conf under the temporary root: the tests write,
// compare or remove it directly and check what WINIQuery1 then reports.
TEST(Domain, TemplateIsAWorkgroup) {
  TempRoot root;
  char name[128] = {};
  // Both start at 7 so that the zeros expected below must have been written by the query.
  int joined = 7, online = 7;
  ASSERT_EQ(0, WINIQuery1(name, sizeof name, &joined, &online));
  EXPECT_STREQ("WORKGROUP", name);
  EXPECT_EQ(0, joined);
  EXPECT_EQ(0, online);
}

TEST(Domain, JoinedDomainAndLeavingIt) {
  TempRoot root;
  // The joined state is written by hand, since QUORWinJoin1 refuses domain joins here.
  WriteFile(root("/var/lib/quor/domain.conf"),
            "domain_type=\"domain\"\ndomain_name=\"CORP\"\ndomain_online=\"yes\"\n");
  char name[128] = {};
  int joined = 0, online = 0;
  ASSERT_EQ(0, WINIQuery1(name, sizeof name, &joined, &online));
  EXPECT_STREQ("CORP", name);
  EXPECT_NE(0, joined);
  EXPECT_NE(0, online);

  QUOR_WIN_JOIN join;
  std::memset(&join, 0, sizeof join);
  join.type = QUOR_WIN_JOIN_WORKGROUP;
  join.szName = "WORKGROUP";
  join.szUser = "";
  join.szPassword = "";
  ASSERT_EQ(0, QUORWinJoin1(&join));
  // The same variables still hold CORP and nonzero flags, so this query must overwrite all three.
  ASSERT_EQ(0, WINIQuery1(name, sizeof name, &joined, &online));
  EXPECT_STREQ("WORKGROUP", name);
  EXPECT_EQ(0, joined);
  EXPECT_EQ(0, online);
}

TEST(Domain, RefusedJoinsChangeNothing) {
  TempRoot root;
  // Compared once at the end, so a change by any of the three refused calls shows.
  const std::string before = ReadFile(root("/var/lib/quor/domain.conf"));
  QUOR_WIN_JOIN join;
  std::memset(&join, 0, sizeof join);
  join.type = QUOR_WIN_JOIN_DOMAIN;
  join.szName = "CORP";
  join.szUser = "admin";
  join.szPassword = "secret";
  EXPECT_LT(QUORWinJoin1(&join), 0);  // no domain client on this platform
  EXPECT_EQ(QLIBC_ERR_FAILED, QLIBCErrGet());
  join.type = QUOR_WIN_JOIN_WORKGROUP;
  // The state file keeps the name between double quotes, so a quote inside it would end the value
  // early.
  join.szName = "bad\"name";
  EXPECT_LT(QUORWinJoin1(&join), 0);
  EXPECT_EQ(QLIBC_ERR_BAD_VALUE, QLIBCErrGet());
  EXPECT_LT(QUORWinJoin1(nullptr), 0);
  EXPECT_EQ(before, ReadFile(root("/var/lib/quor/domain.conf")));
}

TEST(Domain, QueryFailuresLeaveOutputsAlone) {
  TempRoot root;
  // "WORKGROUP" needs 10 bytes with its terminator and only 4 are there: the call must fail, not
  // truncate, and leave the flags alone too.
  char small[4] = "abc";
  int joined = 5, online = 6;
  EXPECT_LT(WINIQuery1(small, sizeof small, &joined, &online), 0);
  EXPECT_STREQ("abc", small);
  EXPECT_EQ(5, joined);
  EXPECT_EQ(6, online);
  // With the file gone the buffer size no longer matters: 64 bytes would be enough, and the error
  // is the missing file.
  ASSERT_EQ(0, std::remove(root("/var/lib/quor/domain.conf").c_str()));
  char name[64] = "keep";
  EXPECT_LT(WINIQuery1(name, sizeof name, &joined, &online), 0);
  EXPECT_EQ(QLIBC_ERR_NOT_FOUND, QLIBCErrGet());
  EXPECT_STREQ("keep", name);
}

}  // namespace
