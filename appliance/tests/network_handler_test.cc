// The configured gateway.
#include <string>
#include <thread>

#include <json/reader.h>
#include <gtest/gtest.h>

#include "network_handler.h"
#include "qlibc.h"
#include "temp_root.h"

namespace {

using quor::network::NetworkHandler;
using quor::test::TempRoot;

// Takes the gateway lookup through a config file with no gateway key, a valid address, a malformed
// one, and no file at all. Without the key the call succeeds and clears the string; a malformed
// value fails, keeps the previous string and fills the handler's error state.
TEST(Gateway, ConfiguredGatewayKey) {
  TempRoot root;
  std::string gw = "untouched";
  ASSERT_EQ(0, NetworkHandler::GetGatewayFromConfig(gw));
  EXPECT_EQ("", gw);
  ASSERT_EQ(0, QLIBCFileSetKeyValue("/etc/quorinfo.conf", "gateway", "192.0.2.1", "%s=\"%s\"\n"));
  ASSERT_EQ(0, NetworkHandler::GetGatewayFromConfig(gw));
  EXPECT_EQ("192.0.2.1", gw);
  ASSERT_EQ(0, QLIBCFileSetKeyValue("/etc/quorinfo.conf", "gateway", "not-an-address", "%s=\"%s\"\n"));
  EXPECT_LT(NetworkHandler::GetGatewayFromConfig(gw), 0);
  EXPECT_EQ("192.0.2.1", gw);
  EXPECT_EQ(4300, NetworkHandler::GetErrorCode());
  Json::Value data = NetworkHandler::GetErrorData();
  EXPECT_EQ("GetGatewayFromConfig", data["call"].asString());
  EXPECT_EQ(QLIBC_ERR_BAD_VALUE, data["qlibc_code"].asInt());
  std::remove(root("/etc/quorinfo.conf").c_str());
  // A missing file is an error, unlike a file without the key, which gave 0 above.
  EXPECT_LT(NetworkHandler::GetGatewayFromConfig(gw), 0);
  // Handler errors are per thread.
  int other = -1;
  std::thread([&] { other = NetworkHandler::GetErrorCode(); }).join();
  EXPECT_EQ(0, other);
}

}  // namespace
