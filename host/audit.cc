#include "audit.h"

#include <syslog.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "access_log.h"
#include "net_text.h"

namespace quor::host {

namespace {

// A value as the line shows it.
std::string Shown(const Json::Value* value) {
  if (!value) return "(none)";
  return LogSafe(WriteJson(*value));
}

void Flatten(const Json::Value& value, const std::string& path, std::map<std::string, Json::Value>* out) {
  if (value.isObject() && !value.empty()) {
    for (const std::string& name : value.getMemberNames())
      Flatten(value[name], path.empty() ? name : path + "." + name, out);
    return;
  }
  (*out)[path] = value;
}

// The data of a get that succeeded, else null.
const Json::Value* DataOf(const Outcome& outcome) {
  const Json::Value& envelope = outcome.envelope;
  if (outcome.code != 0 || !envelope.isMember("data") || !envelope["data"].isObject()) return nullptr;
  return &envelope["data"];
}

std::mutex sinkMutex;
std::function<void(const std::string&)> sink;  // null: the log

}  // namespace

void Audit(const std::string& line) {
  {
    std::lock_guard<std::mutex> lock(sinkMutex);
    if (sink) return sink(line);
  }
  LogHost(LOG_AUTH | LOG_NOTICE, "audit: %s", line.c_str());
}

void SetAuditSink(std::function<void(const std::string&)> to) {
  std::lock_guard<std::mutex> lock(sinkMutex);
  sink = std::move(to);
}

std::vector<std::string> Changes(const Json::Value& before, const Json::Value& after) {
  std::map<std::string, Json::Value> was, is;
  Flatten(before, "", &was);
  Flatten(after, "", &is);
  std::set<std::string> names;
  for (const auto& entry : was) names.insert(entry.first);
  for (const auto& entry : is) names.insert(entry.first);
  std::vector<std::string> changes;
  for (const std::string& name : names) {
    const auto old = was.find(name), now = is.find(name);
    const Json::Value* oldValue = old == was.end() ? nullptr : &old->second;
    const Json::Value* newValue = now == is.end() ? nullptr : &now->second;
    if (oldValue && newValue && *oldValue == *newValue) continue;
    changes.push_back(LogSafe(name) + " " + Shown(oldValue) + " -> " + Shown(newValue));
  }
  return changes;
}

Outcome DispatchAudited(const Dispatcher& dispatcher, ApiCall call, const std::string& who, const std::string& from,
                        const std::vector<std::string>& readMethods) {
  if (std::find(readMethods.begin(), readMethods.end(), call.method) != readMethods.end())
    return dispatcher.Dispatch(std::move(call));
  const std::string api = call.api, method = call.method;
  std::string line = LogSafe(method) + " by " + who + " from " + from + " (" + LogSafe(api) + ", code ";
  const std::vector<std::string> readable = dispatcher.ApisWith("get");
  if (std::find(readable.begin(), readable.end(), api) == readable.end()) {
    Outcome outcome = dispatcher.Dispatch(std::move(call));
    Audit(line + std::to_string(outcome.code) + "): what changed is not known (the API has no get)");
    return outcome;
  }
  ApiCall read;
  read.api = api;
  read.version = call.version;
  read.method = "get";
  // Changes run side by side (the platform orders them itself): one that
  // overlapped another says so, since the other's settings may show here.
  static std::atomic<unsigned> running{0};
  static std::atomic<unsigned long> begun{0};
  const unsigned others = running++;
  const unsigned long mine = ++begun;
  const Outcome before = dispatcher.Dispatch(read);
  Outcome outcome = dispatcher.Dispatch(std::move(call));
  const Outcome after = dispatcher.Dispatch(read);
  const bool overlapped = others > 0 || begun.load() != mine;
  --running;
  line += std::to_string(outcome.code) + "): ";
  const Json::Value* was = DataOf(before);
  const Json::Value* is = DataOf(after);
  if (!was || !is) {
    line += "what changed is not known (get answered code " + std::to_string(was ? after.code : before.code) + ")";
  } else {
    const std::vector<std::string> changes = Changes(*was, *is);
    if (changes.empty()) line += "nothing changed";
    for (size_t i = 0; i < changes.size(); ++i) line += (i ? "; " : "") + changes[i];
    if (overlapped) line += " (another change ran meanwhile: some of these may be its)";
  }
  Audit(line);
  return outcome;
}

}  // namespace quor::host
