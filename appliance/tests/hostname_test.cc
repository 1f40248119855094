// The host-name rule and the host name read into its buffer.
#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include "qlibc.h"
#include "quor_net.h"

namespace {

// The table of cases that the page's rule and the sandbox launcher's are
// held to as well.
TEST(Hostname, RuleTable) {
  std::ifstream file(QUOR_HOSTNAME_CASES);
  ASSERT_TRUE(file) << QUOR_HOSTNAME_CASES;
  Json::Value cases;
  Json::CharReaderBuilder reader;
  std::string error;
  ASSERT_TRUE(Json::parseFromStream(reader, file, &cases, &error)) << error;
  ASSERT_TRUE(cases.isArray());
  ASSERT_GE(cases.size(), 20u);
  for (const Json::Value& c : cases) {
    const std::string name = c["name"].asString();
    EXPECT_EQ(c["valid"].asBool() ? 1 : 0, BlQLIBIsHostname(name.c_str())) << name;
  }
  EXPECT_EQ(0, BlQLIBIsHostname(nullptr));
}

TEST(Hostname, GetFillsAtMost64Bytes) {
  char buf[QUOR_HOSTNAME_BUF_SIZE];
  std::memset(buf, 'x', sizeof buf);
  ASSERT_EQ(0, QUORLnxGetHostname(buf));
  EXPECT_LT(std::strlen(buf), sizeof buf);
  EXPECT_LT(QUORLnxGetHostname(nullptr), 0);
  EXPECT_LT(QUORLnxSetHostname("bad_name"), 0);  // refused before the kernel
  EXPECT_EQ(QLIBC_ERR_BAD_VALUE, QLIBCErrGet());
}

}  // namespace
