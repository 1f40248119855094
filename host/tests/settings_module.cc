// A module of settings kept in memory, for the host's tests of who may
// change them and of the audit trail: get answers them, set changes those
// given, test_internet changes nothing.
#include <map>
#include <mutex>
#include <string>

#include <json/value.h>

#include "webapi.h"

extern "C" const APIMethodEntry* GetAPITable(void);

namespace {

std::mutex settingsMutex;
Json::Value& Settings() {
  static Json::Value settings = [] {
    Json::Value s(Json::objectValue);
    s["server_name"] = "appliance";
    s["dns_manual"] = false;
    s["info"]["ip"] = "192.0.2.10";
    return s;
  }();
  return settings;
}

void Get(QUOR::APIRequest*, QUOR::APIResponse* response) {
  std::lock_guard<std::mutex> lock(settingsMutex);
  response->SetSuccess(Settings());
}

void Set(QUOR::APIRequest* request, QUOR::APIResponse* response) {
  std::lock_guard<std::mutex> lock(settingsMutex);
  for (const char* name : {"server_name", "dns_manual"})
    if (request->HasParam(name)) Settings()[name] = request->GetParam(name, Json::Value());
  if (request->HasParam("ip")) Settings()["info"]["ip"] = request->GetParam("ip", Json::Value());
  response->SetSuccess(Json::Value());
}

void TestInternet(QUOR::APIRequest*, QUOR::APIResponse* response) { response->SetSuccess(Json::Value()); }

const APIMethodEntry kTable[] = {
    {"QUOR.Test.Settings", 1, "get",           Get},
    {"QUOR.Test.Settings", 1, "set",           Set},
    {"QUOR.Test.Settings", 1, "test_internet", TestInternet},
    {nullptr, 0, nullptr, nullptr},
};

}  // namespace

extern "C" const APIMethodEntry* GetAPITable(void) { return kTable; }
