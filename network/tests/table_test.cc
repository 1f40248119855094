#include <cstring>
#include <string>
#include <vector>

#include "module_test_support.h"
#include "network_api.h"

namespace {

TEST(TableTest, ReaderStoppingAtTheZeroRowFindsTheThreeMethodsInOrder) {
  std::vector<std::string> methods;
  const APIMethodEntry* row = GetAPITable();
  for (; row->szApi != nullptr; ++row) {
    EXPECT_STREQ("QUOR.Core.Network", row->szApi);
    EXPECT_EQ(1, row->version);
    EXPECT_NE(nullptr, row->pHandler);
    methods.push_back(row->szMethod);
  }
  EXPECT_EQ(nullptr, row->szMethod);
  EXPECT_EQ(0, row->version);
  EXPECT_EQ(nullptr, row->pHandler);
  EXPECT_EQ((std::vector<std::string>{"get", "set", "test_internet"}), methods);
}

TEST(TableTest, EveryCallAnswersTheSameTableWithItsHandlers) {
  EXPECT_EQ(GetAPITable(), GetAPITable());
  EXPECT_EQ(&gTable[0], GetAPITable());
  EXPECT_EQ(&Get, gTable[0].pHandler);
  EXPECT_EQ(&Set, gTable[1].pHandler);
  EXPECT_EQ(&TestInternet, gTable[2].pHandler);
}

}  // namespace
