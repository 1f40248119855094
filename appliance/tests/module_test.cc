// Loads the built module libwebapi-Network.so with dlopen against this
// layer, walks its method table to the all-zero row and answers one "get"
// in a fresh root. The module's path comes from QUOR_MODULE (set by CMake
// to $<TARGET_FILE:webapi-Network>).
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "temp_root.h"
#include "webapi.h"

namespace {

class NoParams : public QUOR::APIRequest {
 public:
  bool HasParam(const std::string&) const override { return false; }
  Json::Value GetParam(const std::string&, const Json::Value& d) const override { return d; }
};

class Recorder : public QUOR::APIResponse {
 public:
  void SetSuccess(const Json::Value& data) override { successes.push_back(data); }
  void SetError(int code, const Json::Value&) override { errors.push_back(code); }
  std::vector<Json::Value> successes;
  std::vector<int> errors;
};

class Module : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("QUOR_MODULE");
    if (path == nullptr || *path == '\0') GTEST_SKIP() << "QUOR_MODULE is not set";
    m_handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, m_handle) << dlerror();
    m_getTable = reinterpret_cast<GetAPITableFn*>(dlsym(m_handle, "GetAPITable"));
    ASSERT_NE(nullptr, m_getTable) << dlerror();
  }
  void TearDown() override {
    if (m_handle != nullptr) dlclose(m_handle);
  }
  APIHandler* Find(const char* method) {
    for (const APIMethodEntry* row = m_getTable(); row->szApi != nullptr; ++row) {
      if (std::strcmp(row->szMethod, method) == 0) return row->pHandler;
    }
    return nullptr;
  }
  void* m_handle = nullptr;
  GetAPITableFn* m_getTable = nullptr;
};

TEST_F(Module, TableEndsWithTheZeroRow) {
  const APIMethodEntry* table = m_getTable();
  ASSERT_NE(nullptr, table);
  EXPECT_EQ(table, m_getTable());
  std::vector<std::string> methods;
  const APIMethodEntry* row = table;
  for (; row->szApi != nullptr && methods.size() < 64; ++row) {
    EXPECT_STREQ("QUOR.Core.Network", row->szApi);
    EXPECT_EQ(1, row->version);
    EXPECT_NE(nullptr, row->pHandler);
    methods.emplace_back(row->szMethod);
  }
  EXPECT_EQ(0, row->version);
  EXPECT_EQ(nullptr, row->szMethod);
  EXPECT_EQ(nullptr, row->pHandler);
  EXPECT_EQ((std::vector<std::string>{"get", "set", "test_internet"}), methods);
  if (!dlsym(m_handle, "gTable")) ADD_FAILURE() << "gTable is not exported";
}

TEST_F(Module, GetAnswersFromThisLayer) {
  quor::test::TempRoot root;
  APIHandler* get = Find("get");
  ASSERT_NE(nullptr, get);
  NoParams request;
  Recorder response;
  get(&request, &response);
  ASSERT_EQ(1u, response.successes.size());
  EXPECT_TRUE(response.errors.empty());
  const Json::Value& answer = response.successes[0];
  char host[65] = {};
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(host, answer["server_name"].asString());
  EXPECT_FALSE(answer["dns_manual"].asBool());  // template: dns_mode="auto"
  EXPECT_FALSE(answer["arp_ignore"].asBool());
  EXPECT_FALSE(answer["multi_gateway"].asBool());
  EXPECT_FALSE(answer["enable_windomain"].asBool());
  EXPECT_EQ("", answer["dns_primary"].asString());
  EXPECT_TRUE(answer["gateway_info"].isObject());
}

}  // namespace
