// Interface objects.
#include <string>

#include <json/reader.h>
#include <gtest/gtest.h>

#include "network_handler.h"
#include "temp_root.h"

namespace {

using quor::network::Interface;
using quor::test::TempRoot;

TEST(Interfaces, UnknownNamesGiveNoObject) {
  TempRoot root;
  EXPECT_EQ(nullptr, Interface::CreateInterface("quor-no-such0"));
  EXPECT_EQ(nullptr, Interface::CreateInterface(""));
  EXPECT_EQ(nullptr, Interface::CreateInterface("../../etc"));
  Interface::DeleteInterface(nullptr);
  Interface* lo = Interface::CreateInterface("lo");
  ASSERT_NE(nullptr, lo);
  ASSERT_EQ(0, lo->Load());
  Json::Value info = lo->GetInfo();
  EXPECT_EQ("lo", info["ifname"].asString());
  EXPECT_EQ("loopback", info["type"].asString());
  EXPECT_EQ("127.0.0.1", info["ip"].asString());
  EXPECT_EQ("255.0.0.0", info["mask"].asString());
  EXPECT_FALSE(info["use_dhcp"].asBool());
  Interface::DeleteInterface(lo);
}

}  // namespace
