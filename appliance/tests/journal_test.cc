// The call journal.
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <json/reader.h>
#include <gtest/gtest.h>

#include "qlibc.h"
#include "temp_root.h"

namespace {

using quor::test::TempRoot;

TEST(Journal, OneJsonLinePerCall) {
  TempRoot root;
  const std::string journal = root("/journal.jsonl");
  // The variable is set only around the first two calls, so the journal must hold exactly two
  // lines.
  setenv("QUOR_JOURNAL", journal.c_str(), 1);
  QLIBCFileCheckKeyValue("/etc/quorinfo.conf", "dns_mode", "auto", 0);
  QLIBCExec("quor-no-such-program", "a", nullptr, nullptr, nullptr);
  unsetenv("QUOR_JOURNAL");
  QLIBCExec("true", nullptr, nullptr, nullptr, nullptr);  // not journaled
  std::ifstream in(journal);
  std::string line;
  Json::Value v;
  Json::CharReaderBuilder b;
  std::string errs;
  ASSERT_TRUE(std::getline(in, line));
  std::istringstream s1(line);
  ASSERT_TRUE(Json::parseFromStream(b, s1, &v, &errs)) << line;
  EXPECT_EQ("QLIBCFileCheckKeyValue", v["call"].asString());
  // Arguments are kept in call order: index 0 is the file and index 1 the key.
  EXPECT_EQ("dns_mode", v["args"][1].asString());
  EXPECT_EQ(1, v["result"].asInt());
  ASSERT_TRUE(std::getline(in, line));
  std::istringstream s2(line);
  ASSERT_TRUE(Json::parseFromStream(b, s2, &v, &errs)) << line;
  EXPECT_EQ("QLIBCExec", v["call"].asString());
  // The argument list ends at the first null, so the program name and "a" make two, and the
  // trailing nulls are not recorded.
  EXPECT_EQ(2u, v["args"].size());
  EXPECT_EQ(-1, v["result"].asInt());
  // No third line: the call made after unsetenv left nothing.
  EXPECT_FALSE(std::getline(in, line));
}

}  // namespace
