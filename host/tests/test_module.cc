// A module that answers in every way a real one may, for the host's tests.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <json/value.h>

#include "webapi.h"

extern "C" const APIMethodEntry* GetAPITable(void);

namespace {

void Echo(QUOR::APIRequest* request, QUOR::APIResponse* response) {
  Json::Value data(Json::objectValue);
  for (const char* name : {"a", "b", "text", "flag", "num", "obj", "list", "empty"})
    if (request->HasParam(name)) data[name] = request->GetParam(name, Json::Value());
  response->SetSuccess(data);
}

void FailThenOk(QUOR::APIRequest*, QUOR::APIResponse* response) {
  response->SetError(4302, Json::Value());
  Json::Value data;
  data["done"] = true;
  response->SetSuccess(data);
}

void TwoErrors(QUOR::APIRequest*, QUOR::APIResponse* response) {
  response->SetError(4300, Json::Value());
  Json::Value data;
  data["why"] = "list";
  response->SetError(4301, data);
}

void OkThenError(QUOR::APIRequest*, QUOR::APIResponse* response) {
  response->SetSuccess(Json::Value("first"));
  response->SetError(4305, Json::Value());
  response->SetSuccess(Json::Value("last"));
}

// Reads parameters the way the network module does; JsonCpp throws on a
// value of the wrong type.
void Typed(QUOR::APIRequest* request, QUOR::APIResponse* response) {
  Json::Value data;
  data["server_name"] = request->GetParam("server_name", Json::Value()).asString();
  data["dns_manual"] = request->GetParam("dns_manual", Json::Value()).asBool();
  response->SetSuccess(data);
}

void ThrowOther(QUOR::APIRequest*, QUOR::APIResponse* response) {
  response->SetSuccess(Json::Value("never seen"));
  throw 7;
}

void Silent(QUOR::APIRequest*, QUOR::APIResponse*) {}

void Default(QUOR::APIRequest* request, QUOR::APIResponse* response) {
  response->SetSuccess(request->GetParam("missing", Json::Value("fallback")));
}

// Holds its request until the test releases it: marks itself started by
// making "GATE.started", then waits for the file GATE to appear. Files, so
// that a test can hold a handler in another process too. The wait is
// bounded so that a broken test cannot hold the host forever.
void Wait(QUOR::APIRequest* request, QUOR::APIResponse* response) {
  const std::string gate = request->GetParam("gate", Json::Value("")).asString();
  const int started = gate.empty() ? -1 : open((gate + ".started").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (started < 0) {
    response->SetError(4398, Json::Value("no gate"));
    return;
  }
  close(started);
  for (int i = 0; i < 10000; ++i) {
    if (access(gate.c_str(), F_OK) == 0) {
      response->SetSuccess(Json::Value("released"));
      return;
    }
    usleep(2000);
  }
  response->SetError(4399, Json::Value("never released"));
}

void EchoTwo(QUOR::APIRequest*, QUOR::APIResponse* response) { response->SetSuccess(Json::Value(2)); }

const APIMethodEntry kTable[] = {
    {"QUOR.Test", 1, "echo",          Echo},
    {"QUOR.Test", 1, "fail_then_ok",  FailThenOk},
    {"QUOR.Test", 1, "two_errors",    TwoErrors},
    {"QUOR.Test", 1, "ok_then_error", OkThenError},
    {"QUOR.Test", 1, "typed",         Typed},
    {"QUOR.Test", 1, "throw_other",   ThrowOther},
    {"QUOR.Test", 1, "silent",        Silent},
    {"QUOR.Test", 1, "default",       Default},
    {"QUOR.Test", 1, "wait",          Wait},
    {"QUOR.Test", 1, "hold",          Wait},  // the same, as a kind of its own
    {"QUOR.Test", 2, "echo2",         EchoTwo},
    {nullptr,     0, nullptr,         nullptr},
};

}  // namespace

extern "C" const APIMethodEntry* GetAPITable(void) { return kTable; }
