// The host-name rule and the host name read into its buffer.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "qlibc.h"
#include "quor_net.h"

namespace {

TEST(Hostname, RuleTable) {
  const std::string l63(63, 'a'), l64(64, 'a');
  const struct {
    const char* name;
    int ok;
  } cases[] = {
      {"quor", 1},         {"Q", 1},          {"a-b", 1},        {"123", 1},
      {"nas-01", 1},       {l63.c_str(), 1},  {l64.c_str(), 0},  {"", 0},
      {"-quor", 0},        {"quor-", 0},      {"-", 0},          {"quor.lan", 0},
      {"quor_1", 0},       {"quor 1", 0},     {"qu\xc3\xb6r", 0}, {"a\nb", 0},
      {"quor;reboot", 0},  {nullptr, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.ok, BlQLIBIsHostname(c.name)) << (c.name ? c.name : "(null)");
  }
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
