#include "dispatch.h"

#include <dlfcn.h>
#include <syslog.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <system_error>

#include <json/writer.h>

#include "exit_guard.h"

namespace quor::host {

bool HostRequest::HasParam(const std::string& name) const { return params_.count(name) != 0; }

Json::Value HostRequest::GetParam(const std::string& name, const Json::Value& defaultValue) const {
  auto it = params_.find(name);
  return it == params_.end() ? defaultValue : it->second;
}

void HostResponse::SetSuccess(const Json::Value& data) { answers_.push_back({true, 0, data}); }

void HostResponse::SetError(int code, const Json::Value& data) {
  answers_.push_back({false, code, data});
}

Outcome HostFailure(HostCode code, const std::string& reason) {
  Outcome outcome;
  outcome.code = code;
  outcome.hostError = true;
  outcome.httpStatus = HttpStatusFor(code);
  outcome.envelope["success"] = false;
  outcome.envelope["error"]["code"] = code;
  Json::Value entry;
  entry["code"] = code;
  if (!reason.empty()) entry["data"]["reason"] = reason;
  outcome.envelope["error"]["errors"].append(entry);
  return outcome;
}

// The answers are taken by value so that their data moves into the envelope
// rather than being copied once more.
Outcome FoldAnswers(std::vector<HostResponse::Answer> answers) {
  if (answers.empty()) return HostFailure(kHostNoAnswer);
  HostResponse::Answer* success = nullptr;
  Json::Value errors(Json::arrayValue);
  for (HostResponse::Answer& answer : answers) {
    if (answer.success) {
      success = &answer;
      continue;
    }
    Json::Value entry;
    entry["code"] = answer.code;
    if (!answer.data.isNull()) entry["data"] = std::move(answer.data);
    errors.append(std::move(entry));
  }

  Outcome outcome;
  outcome.envelope["success"] = errors.empty();
  if (success) outcome.envelope["data"] = std::move(success->data);
  if (!errors.empty()) {
    outcome.code = errors[0]["code"].asInt();
    outcome.envelope["error"]["code"] = outcome.code;
    outcome.envelope["error"]["errors"] = std::move(errors);
  }
  return outcome;
}

size_t Dispatcher::AddTable(const APIMethodEntry* table, const std::string& origin) {
  size_t added = 0;
  for (const APIMethodEntry* row = table;
       row->szApi || row->version || row->szMethod || row->pHandler; ++row) {
    if (!row->szApi || !row->szMethod || !row->pHandler) {
      syslog(LOG_WARNING, "%s: skipping a method table row with a null field", origin.c_str());
      continue;
    }
    Methods& methods = routes_[row->szApi][row->version];
    if (!methods.emplace(row->szMethod, row->pHandler).second) {
      syslog(LOG_WARNING, "%s: %s version %d method %s is served already; keeping the first",
             origin.c_str(), row->szApi, row->version, row->szMethod);
      continue;
    }
    ++added;
  }
  count_ += added;
  return added;
}

std::vector<std::string> Dispatcher::ApisWith(const std::string& method) const {
  std::vector<std::string> apis;
  for (const auto& [api, versions] : routes_)
    for (const auto& [version, methods] : versions)
      if (methods.count(method)) {
        apis.push_back(api);
        break;
      }
  return apis;
}

Outcome Dispatcher::Dispatch(ApiCall call) const {
  const auto api = routes_.find(call.api);
  if (api == routes_.end()) return HostFailure(kHostUnknownApi);
  const auto version = api->second.find(call.version);
  if (version == api->second.end()) return HostFailure(kHostBadVersion);
  const auto method = version->second.find(call.method);
  if (method == version->second.end()) return HostFailure(kHostUnknownMethod);

  HostRequest request(std::move(call.params));
  HostResponse response;
  try {
    method->second(&request, &response);
  } catch (const std::exception& e) {
    syslog(LOG_ERR, "%s version %d method %s threw: %s", call.api.c_str(), call.version,
           call.method.c_str(), e.what());
    return HostFailure(kHostHandlerThrew);
  } catch (...) {
    syslog(LOG_ERR, "%s version %d method %s threw a non-standard exception", call.api.c_str(),
           call.version, call.method.c_str());
    return HostFailure(kHostHandlerThrew);
  }
  return FoldAnswers(response.TakeAnswers());
}

ModuleSet::~ModuleSet() {
  for (auto it = handles_.rbegin(); it != handles_.rend(); ++it) dlclose(*it);
}

bool ModuleSet::LoadFolder(const std::string& dir, Dispatcher* dispatcher, std::string* error) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<std::string> paths;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".so") paths.push_back(it->path().string());
  if (ec) {
    *error = "cannot read module folder " + dir + ": " + ec.message();
    return false;
  }
  std::sort(paths.begin(), paths.end());

  // One unusable file costs only itself: it is skipped with its reason, and
  // the host serves whatever else loads.
  auto skip = [](const std::string& path, const std::string& why) {
    syslog(LOG_WARNING, "skipped %s: %s", path.c_str(), why.c_str());
  };
  size_t loaded = 0;
  for (const std::string& path : paths) {
    const fs::file_status status = fs::status(path, ec);
    if (ec || !fs::is_regular_file(status)) {
      skip(path, !fs::exists(status) ? "a link to nothing" : "not a regular file");
      continue;
    }
    // A module's constructors and its table function run here.
    const ExitGuard guard("loading " + path);
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = dlerror();
      skip(path, std::string("cannot load: ") + (why ? why : "unknown error"));
      continue;
    }
    auto* getTable = reinterpret_cast<GetAPITableFn*>(dlsym(handle, "GetAPITable"));
    const APIMethodEntry* table = getTable ? getTable() : nullptr;
    if (!table) {
      skip(path, "no method table; not a module");
      dlclose(handle);
      continue;
    }
    // A module, and the libraries it brings, stay mapped until the process
    // ends: their per-process state (the platform library's netlink view)
    // is made once and lives as long as the process.
    void* pinned = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    if (pinned != nullptr) dlclose(pinned);
    handles_.push_back(handle);
    const size_t added = dispatcher->AddTable(table, path);
    syslog(LOG_INFO, "loaded %s: %zu methods", path.c_str(), added);
    if (added) ++loaded;
  }
  if (!loaded) {
    *error = "no module in " + dir + " serves a method" +
             (paths.empty() ? " (it holds no *.so file)" : " (the lines above say why each file was skipped)") +
             "; give the folder of the modules with --modules";
    return false;
  }
  return true;
}

namespace {

// The text JsonCpp's writer gives a string: most need no escape and are
// copied as they are; any other goes through JsonCpp itself.
void AppendString(const char* begin, const char* end, std::string* out) {
  bool plain = true;
  for (const char* c = begin; c != end && plain; ++c) {
    const auto byte = static_cast<unsigned char>(*c);
    plain = byte >= 0x20 && byte < 0x7f && byte != '"' && byte != '\\';
  }
  if (!plain) {
    // Default escaping keeps the output ASCII, and valid even when a string
    // holds bytes that are not UTF-8.
    static const Json::StreamWriterBuilder builder = [] {
      Json::StreamWriterBuilder b;
      b["indentation"] = "";
      return b;
    }();
    *out += Json::writeString(builder, Json::Value(begin, end));
    return;
  }
  *out += '"';
  out->append(begin, end);
  *out += '"';
}

void AppendJson(const Json::Value& value, std::string* out) {
  switch (value.type()) {
    case Json::nullValue:
      *out += "null";
      break;
    case Json::intValue:
      *out += Json::valueToString(value.asLargestInt());
      break;
    case Json::uintValue:
      *out += Json::valueToString(value.asLargestUInt());
      break;
    case Json::realValue:
      *out += Json::valueToString(value.asDouble());
      break;
    case Json::booleanValue:
      *out += value.asBool() ? "true" : "false";
      break;
    case Json::stringValue: {
      const char* begin = nullptr;
      const char* end = nullptr;
      // A string value without a string (Json::Value(Json::stringValue))
      // is written as nothing, as JsonCpp does.
      if (value.getString(&begin, &end)) AppendString(begin, end, out);
      break;
    }
    case Json::arrayValue: {
      *out += '[';
      for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
        if (i) *out += ',';
        AppendJson(value[i], out);
      }
      *out += ']';
      break;
    }
    case Json::objectValue: {
      *out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) *out += ',';
        first = false;
        const char* end = nullptr;
        const char* begin = it.memberName(&end);
        AppendString(begin, end, out);
        *out += ':';
        AppendJson(*it, out);
      }
      *out += '}';
      break;
    }
  }
}

}  // namespace

// The same bytes as JsonCpp's StreamWriter without indentation, written
// straight into a string: the stream writer took longer than the rest of
// the host's own work on an answer.
std::string WriteJson(const Json::Value& value) {
  std::string out;
  out.reserve(512);
  AppendJson(value, &out);
  return out;
}

}  // namespace quor::host
