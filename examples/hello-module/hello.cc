// A minimal web-API module: API "Example.Hello", version 1, method "hello".
// It answers the name it was given, whether that name would do as the
// appliance's host name, and the host name the machine has now.
#include <quor_net.h>
#include <webapi.h>

#include <string>

namespace {

void Hello(QUOR::APIRequest* request, QUOR::APIResponse* response) {
  const Json::Value name = request->GetParam("name", Json::Value());
  if (!name.isString()) {
    response->SetError(4300, Json::Value());  // a module's codes start at 4300
    return;
  }
  char host[QUOR_HOSTNAME_BUF_SIZE];
  Json::Value data;
  data["name"] = name;
  data["valid_host_name"] = BlQLIBIsHostname(name.asCString()) != 0;
  if (QUORLnxGetHostname(host) >= 0) data["host"] = host;
  response->SetSuccess(data);
}

const APIMethodEntry kTable[] = {
    {"Example.Hello", 1, "hello", &Hello},
    {nullptr, 0, nullptr, nullptr},
};

}  // namespace

// The one symbol the host looks for.
extern "C" __attribute__((visibility("default"))) const APIMethodEntry* GetAPITable() { return kTable; }
