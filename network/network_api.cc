#include "network_api.h"

#include "common_setting.h"
#include "internet_tester.h"

namespace {
constexpr const char kApi[] = "QUOR.Core.Network";
}  // namespace

void Get(QUOR::APIRequest* pRequest, QUOR::APIResponse* pResponse) {
  quor::network::CommonSetting setting(pRequest, pResponse);
  if (setting.LoadData() && pResponse != nullptr) pResponse->SetSuccess(setting.GetJson());
}

void Set(QUOR::APIRequest* pRequest, QUOR::APIResponse* pResponse) {
  quor::network::CommonSetting setting(pRequest, pResponse);
  Json::Value result;
  if (!setting.CheckData()) return;
  if (setting.ApplyData(result) && pResponse != nullptr) pResponse->SetSuccess(result);
}

void TestInternet(QUOR::APIRequest* pRequest, QUOR::APIResponse* pResponse) {
  InternetTester tester(pRequest, pResponse);
  if (tester.Test() && pResponse != nullptr) pResponse->SetSuccess(Json::Value());
}

extern "C" const APIMethodEntry gTable[4] = {
    {kApi, 1, "get",           Get},
    {kApi, 1, "set",           Set},
    {kApi, 1, "test_internet", TestInternet},
    {nullptr, 0, nullptr, nullptr},
};

extern "C" const APIMethodEntry* GetAPITable(void) { return gTable; }
