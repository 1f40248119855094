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

class Params : public QUOR::APIRequest {
 public:
  explicit Params(Json::Value values) : m_values(std::move(values)) {}
  bool HasParam(const std::string& name) const override { return m_values.isMember(name); }
  Json::Value GetParam(const std::string& name, const Json::Value& d) const override {
    // Json's get returns d when the name is absent, so a parameter the test left out behaves as it
    // does with NoParams.
    return m_values.get(name, d);
  }

 private:
  Json::Value m_values;
};

// Keeps every answer instead of the last one, so a test can tell that a handler answered exactly
// once and did not report success and error together. Of an error only the code is kept.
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
    // The skip returns from SetUp with m_handle still null, and TearDown runs all the same, hence
    // the null check there.
    if (path == nullptr || *path == '\0') GTEST_SKIP() << "QUOR_MODULE is not set";
    // Kept mapped after dlclose, as the host keeps its modules: the platform
    // library's per-process netlink view is made once and never freed.
    m_handle = dlopen(path, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    // With RTLD_NOW a function the module needs but nobody provides makes dlopen fail here, with
    // its name in dlerror, instead of ending the process at the first call.
    ASSERT_NE(nullptr, m_handle) << dlerror();
    m_getTable = reinterpret_cast<GetAPITableFn*>(dlsym(m_handle, "GetAPITable"));
    ASSERT_NE(nullptr, m_getTable) << dlerror();
  }
  void TearDown() override {
    if (m_handle != nullptr) dlclose(m_handle);
  }
  // Returns the first row with this method name, whatever its version, or null when there is none.
  // The walk stops only at a row whose szApi is null, so the table has to end with one.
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
  // A second call must give the same table, as Find fetches it anew each time.
  EXPECT_EQ(table, m_getTable());
  std::vector<std::string> methods;
  const APIMethodEntry* row = table;
  // The limit of 64 keeps a table without an end row from sending the loop on through memory.
  for (; row->szApi != nullptr && methods.size() < 64; ++row) {
    EXPECT_STREQ("QUOR.Core.Network", row->szApi);
    EXPECT_EQ(1, row->version);
    EXPECT_NE(nullptr, row->pHandler);
    methods.emplace_back(row->szMethod);
  }
  // The loop leaves row on the end row, here the fourth, after get, set and test_internet. Its
  // other fields must be zero too.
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
  // Stops the test here if there was no answer, because successes[0] is read below.
  ASSERT_EQ(1u, response.successes.size());
  EXPECT_TRUE(response.errors.empty());
  const Json::Value& answer = response.successes[0];
  char host[65] = {};
  // gethostname need not terminate a name it cuts short. Passing 64 for the zeroed 65-byte buffer
  // keeps the last byte zero.
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(host, answer["server_name"].asString());
  EXPECT_FALSE(answer["dns_manual"].asBool());  // template: dns_mode="auto"
  EXPECT_FALSE(answer["arp_ignore"].asBool());
  EXPECT_FALSE(answer["multi_gateway"].asBool());
  EXPECT_FALSE(answer["enable_windomain"].asBool());
  EXPECT_EQ("", answer["dns_primary"].asString());
  EXPECT_TRUE(answer["gateway_info"].isObject());
}

// A lease with more name servers than the module's list starts with: "get"
// shows the first two, and "set" can replace them.
TEST_F(Module, ManyLeasedServersStillAnswer) {
  quor::test::TempRoot root;
  // Runs the root's own renewal program with 22 addresses, ending in 1 to 16 hexadecimal, to put
  // the lease in force before the module is asked.
  ASSERT_EQ(0, quor::test::Run(root("/usr/quor/sbin/quordhcp-renew"),
                               {"2001:db8:0:0:0:0:5353:1", "2001:db8:0:0:0:0:5353:2",
                                "2001:db8:0:0:0:0:5353:3", "2001:db8:0:0:0:0:5353:4",
                                "2001:db8:0:0:0:0:5353:5", "2001:db8:0:0:0:0:5353:6",
                                "2001:db8:0:0:0:0:5353:7", "2001:db8:0:0:0:0:5353:8",
                                "2001:db8:0:0:0:0:5353:9", "2001:db8:0:0:0:0:5353:a",
                                "2001:db8:0:0:0:0:5353:b", "2001:db8:0:0:0:0:5353:c",
                                "2001:db8:0:0:0:0:5353:d", "2001:db8:0:0:0:0:5353:e",
                                "2001:db8:0:0:0:0:5353:f", "2001:db8:0:0:0:0:5353:10",
                                "2001:db8:0:0:0:0:5353:11", "2001:db8:0:0:0:0:5353:12",
                                "2001:db8:0:0:0:0:5353:13", "2001:db8:0:0:0:0:5353:14",
                                "2001:db8:0:0:0:0:5353:15", "2001:db8:0:0:0:0:5353:16"}));
  APIHandler* get = Find("get");
  APIHandler* set = Find("set");
  ASSERT_NE(nullptr, get);
  ASSERT_NE(nullptr, set);
  {
    NoParams request;
    Recorder response;
    get(&request, &response);
    ASSERT_EQ(std::vector<int>{}, response.errors);
    ASSERT_EQ(1u, response.successes.size());
    // The address must come back as it was given, with its zeros written out and not shortened to
    // "::".
    EXPECT_EQ("2001:db8:0:0:0:0:5353:1", response.successes[0]["dns_primary"].asString());
    EXPECT_EQ("2001:db8:0:0:0:0:5353:2", response.successes[0]["dns_secondary"].asString());
  }
  Json::Value values;
  values["dns_manual"] = true;
  values["dns_primary"] = "192.0.2.53";
  // An empty secondary server must add no line: the file below has a single nameserver entry.
  values["dns_secondary"] = "";
  Params request(values);
  Recorder response;
  set(&request, &response);
  EXPECT_EQ(std::vector<int>{}, response.errors);
  EXPECT_EQ(1u, response.successes.size());
  // Comparing the whole file also shows that none of the 22 leased servers remains once the manual
  // one is set.
  EXPECT_EQ("# Name servers in force, written by the platform layer and the DHCP\n"
            "# renewal program (usr/quor/sbin/quordhcp-renew).\n"
            "options timeout:2\n"
            "nameserver 192.0.2.53\n",
            quor::test::ReadFile(root("/etc/resolv.conf")));
}

}  // namespace
