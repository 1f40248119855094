// Loaded after test_module (name order): its "echo" must lose to the first
// one, its row with a null handler must be skipped, and its own API served.
#include <json/value.h>

#include "webapi.h"

extern "C" const APIMethodEntry* GetAPITable(void);

namespace {

void Duplicate(QUOR::APIRequest*, QUOR::APIResponse* response) {
  response->SetSuccess(Json::Value("duplicate"));
}

void Hello(QUOR::APIRequest*, QUOR::APIResponse* response) { response->SetSuccess(Json::Value("hello")); }

const APIMethodEntry kTable[] = {
    {"QUOR.Test", 1, "echo",   Duplicate},
    {"QUOR.Test", 1, "broken", nullptr},
    {"QUOR.Dup",  1, "hello",  Hello},
    {nullptr,     0, nullptr,  nullptr},
};

}  // namespace

extern "C" const APIMethodEntry* GetAPITable(void) { return kTable; }
