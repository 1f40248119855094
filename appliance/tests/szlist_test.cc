// String lists.
#include <string>

#include <gtest/gtest.h>

#include "qlibc.h"

namespace {

TEST(SzList, GrowsPastItsFirstSizeAndKeepsOrder) {
  EXPECT_EQ(nullptr, QLIBCSzListAlloc(0));
  PQLIBC_SZLIST list = QLIBCSzListAlloc(10);
  ASSERT_NE(nullptr, list);
  EXPECT_EQ(0, list->nItem);
  EXPECT_EQ(0, QLIBCSzListPush(&list, "abcd"));   // 5 bytes
  EXPECT_EQ(0, QLIBCSzListPush(&list, "efgh"));   // 10 bytes: the first size
  EXPECT_EQ(0, QLIBCSzListPush(&list, "ijklmnopqrstuvwxyz"));  // grows
  EXPECT_EQ(0, QLIBCSzListPush(&list, ""));
  EXPECT_EQ(4, list->nItem);
  EXPECT_GE(list->nSize, 5 + 5 + 19 + 1);
  EXPECT_STREQ("abcd", QLIBCSzListGet(list, 0));
  EXPECT_STREQ("efgh", QLIBCSzListGet(list, 1));
  EXPECT_STREQ("ijklmnopqrstuvwxyz", QLIBCSzListGet(list, 2));
  EXPECT_STREQ("", QLIBCSzListGet(list, 3));
  EXPECT_EQ(nullptr, QLIBCSzListGet(list, 4));
  EXPECT_EQ(nullptr, QLIBCSzListGet(list, -1));
  QLIBCSzListFree(list);
  QLIBCSzListFree(nullptr);
  PQLIBC_SZLIST many = QLIBCSzListAlloc(512);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(0, QLIBCSzListPush(&many, "x"));
  EXPECT_EQ(100, many->nItem);
  EXPECT_STREQ("x", QLIBCSzListGet(many, 99));
  QLIBCSzListFree(many);
}

}  // namespace
