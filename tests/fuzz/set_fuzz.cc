// A "set" request through CheckData and ApplyData against the fake platform.
//
// Input: byte 0 picks the fake system's starting state (switches, domain);
// the rest is a JSON object of parameters, or else "name=value" lines whose
// values are read as JSON when they parse and as text otherwise. Wrong
// parameter types make JsonCpp throw Json::LogicError, which the module lets
// through by design; everything else must hold on every path:
//   - every platform resource is released, exceptions included;
//   - a refused check changes nothing on the system and answers an error.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <json/reader.h>
#include <json/value.h>

#include "common_setting.h"
#include "fake_platform.h"
#include "temp_dir.h"

namespace {

bool ParseJson(const std::string& text, Json::Value* out) {
  Json::CharReaderBuilder builder;
  builder["stackLimit"] = 64;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  try {
    return reader->parse(text.data(), text.data() + text.size(), out, &errors);
  } catch (const Json::Exception&) {
    return false;  // nested deeper than the stack limit
  }
}

Json::Value Params(const std::string& text) {
  Json::Value params;
  if (ParseJson(text, &params) && params.isObject()) return params;
  params = Json::Value(Json::objectValue);
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    const size_t eq = line.find('=');
    if (eq != std::string::npos) {
      Json::Value value;
      if (!ParseJson(line.substr(eq + 1), &value)) value = line.substr(eq + 1);
      params[line.substr(0, eq)] = value;
    }
    pos = end + 1;
  }
  return params;
}

void SetStartState(uint8_t bits) {
  fake::Reset();
  fake::State& s = fake::S();
  // Removed when the run ends.
  static const struct ArpSwitch {
    ArpSwitch() {
      const int fd = quor::MakeTempFile("fuzz_arp_ignore.", &path);
      if (fd >= 0) close(fd);
    }
    ~ArpSwitch() { unlink(path.c_str()); }
    std::string path;
  } arpSwitch;
  s.arpSwitchFile = (bits & 0x40) != 0 ? "" : arpSwitch.path;
  auto& conf = s.files["/etc/quorinfo.conf"];
  conf["dns_mode"] = (bits & 0x01) != 0 ? "static" : "auto";
  conf["arp_ignore"] = (bits & 0x02) != 0 ? "yes" : "no";
  conf["multi_gateway"] = (bits & 0x04) != 0 ? "yes" : "no";
  s.files["/etc.defaults/quorinfo.conf"]["supportdomain"] = (bits & 0x08) != 0 ? "yes" : "no";
  s.domainJoined = (bits & 0x10) != 0;
  s.domainOnline = (bits & 0x20) != 0;
  if ((bits & 0x80) != 0) s.dns = {};
}

void Require(bool holds, const char* what) {
  if (holds) return;
  fprintf(stderr, "set_fuzz: %s\n", what);
  abort();
}

bool ChangesSystem(const std::string& entry) {
  static const char* const kWrites[] = {
      "QUORLnxSetHostname", "QUORNetDNSListSet", "QUORNetDNSModeSet", "QLIBCFileSetKeyValue",
      "QLIBCExec",          "QLIBNetService",    "QUORWinJoin1",      "QUORSchedTaskRemove",
      "QUORLogSet1",        "PreventServiceRestart"};
  for (const char* prefix : kWrites) {
    if (entry.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

void CheckReleased() {
  const fake::Counters& c = fake::counters();
  Require(c.listsAlive == 0, "string list left allocated");
  Require(c.interfacesAlive == 0, "interface object left allocated");
  Require(c.hooksAlive == 0, "hook object left alive");
  Require(c.holds == 0, "service-restart hold left taken");
  Require(c.taskListsAlive == 0, "task list left allocated");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  SetStartState(data[0]);
  fake::Request request(Params(std::string(reinterpret_cast<const char*>(data) + 1, size - 1)));
  fake::Response response;
  try {
    quor::network::CommonSetting setting(&request, &response);
    if (!setting.CheckData()) {
      Require(!response.ErrorCodes().empty(), "refused check answered no error");
      for (const std::string& entry : fake::journal()) {
        Require(!ChangesSystem(entry), "refused check changed the system");
      }
    } else {
      Json::Value result;
      Require(setting.ApplyData(result), "apply after a passed check failed");
      Require(result["hostname_changed_and_join_domain"].isBool(), "apply gave no result");
    }
  } catch (const Json::LogicError&) {
    // A parameter of the wrong type; the release checks below still apply.
  }
  CheckReleased();
  return 0;
}
