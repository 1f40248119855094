// The event log.
#include <string>

#include <gtest/gtest.h>

#include "quor_net.h"
#include "temp_root.h"

namespace {

using quor::test::ReadFile;
using quor::test::TempRoot;

// Each event must stay on one line: the time fills characters 0 to 19, so the rest can be compared
// exactly from character 20.
TEST(Events, OneLinePerEventWithTimeAndCode) {
  TempRoot root;
  // The null last argument is logged as "", just like the empty one before it.
  ASSERT_EQ(0, QUORLogSet1(2, 1, QUOR_EVENT_HOSTNAME_CHANGED, "old", "new", "", nullptr));
  // Unescaped, this newline would split the second event.
  ASSERT_EQ(0, QUORLogSet1(2, 1, QUOR_EVENT_DNS_CHANGED, "a\nb", "\"q\"", "", ""));
  std::string log = ReadFile(root("/var/log/quor/events.log"));
  size_t nl = log.find('\n');
  ASSERT_NE(std::string::npos, nl);
  std::string first = log.substr(0, nl), second = log.substr(nl + 1);
  EXPECT_EQ(' ', first[20]) << first;  // 2025-01-31T12:00:00Z
  EXPECT_EQ('Z', first[19]) << first;
  EXPECT_EQ(" level=2 category=1 code=0x11801100 \"old\" \"new\" \"\" \"\"", first.substr(20));
  EXPECT_EQ(" level=2 category=1 code=0x11801103 \"a\\nb\" \"\\\"q\\\"\" \"\" \"\"\n", second.substr(20));
}

}  // namespace
