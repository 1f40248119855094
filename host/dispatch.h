// Method tables, dispatch of one call to its handler, and the envelope the
// client receives.
#ifndef QUOR_HOST_DISPATCH_H
#define QUOR_HOST_DISPATCH_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

#include "host_code.h"
#include "request.h"
#include "webapi.h"

namespace quor::host {

/// The host's request: a copy of the call's parameters.
class HostRequest final : public QUOR::APIRequest {
 public:
  explicit HostRequest(std::map<std::string, Json::Value> params) : params_(std::move(params)) {}
  bool HasParam(const std::string& name) const override;
  Json::Value GetParam(const std::string& name, const Json::Value& defaultValue) const override;

 private:
  std::map<std::string, Json::Value> params_;
};

/// The host's response: records a copy of every answer, in order.
class HostResponse final : public QUOR::APIResponse {
 public:
  struct Answer {
    bool success;
    int code;  ///< 0 for a success
    Json::Value data;
  };

  void SetSuccess(const Json::Value& data) override;
  void SetError(int code, const Json::Value& data) override;
  std::vector<Answer> TakeAnswers() { return std::move(answers_); }

 private:
  std::vector<Answer> answers_;
};

/// What the client receives for one call.
struct Outcome {
  Json::Value envelope;
  int code = 0;            ///< 0 on success, else the envelope's error code
  bool hostError = false;  ///< the host answered, not a handler
  unsigned httpStatus = 200;
};

/// The envelope of a host-level failure:
/// {"success":false,"error":{"code":N,"errors":[{"code":N}]}}, the entry
/// carrying "data":{"reason":REASON} when a reason is given.
Outcome HostFailure(HostCode code, const std::string& reason = "");

/// Folds a handler's answers into one envelope. An error is never hidden by a
/// success: with any error, "success" is false, the first error's code is the
/// answer's, every error is listed in order as {"code", "data"} ("data" left
/// out when null), and "data" holds the last success's data when the handler
/// also answered success. Without an error it is {"success":true,"data":...}.
/// No answer at all is the host failure kHostNoAnswer.
Outcome FoldAnswers(std::vector<HostResponse::Answer> answers);

/// Routes calls by (api, exact version, method) to handlers. Filled once,
/// then read concurrently by any number of threads.
class Dispatcher {
 public:
  /// Adds the rows of `table` up to its all-zero row. A row whose key is
  /// already known is skipped (the first wins), as is a row with a null name
  /// or handler; both are logged with `origin`. Returns the rows added.
  size_t AddTable(const APIMethodEntry* table, const std::string& origin);

  /// Runs the call's handler and folds its answers. Unknown API: 102; the API
  /// without that version: 104; the version without that method: 103. An
  /// exception out of the handler (any type) is the host failure 106, with
  /// whatever it answered before discarded; only the host's own failures
  /// (out of memory) leave as exceptions.
  Outcome Dispatch(ApiCall call) const;

  size_t size() const { return count_; }

  /// The APIs that serve a method named `method`, in any version.
  std::vector<std::string> ApisWith(const std::string& method) const;

 private:
  using Methods = std::map<std::string, APIHandler*>;
  std::map<std::string, std::map<int32_t, Methods>> routes_;
  size_t count_ = 0;
};

/// The modules loaded from one folder; unloads them when destroyed, so it
/// must outlive every use of the Dispatcher it filled.
class ModuleSet {
 public:
  ModuleSet() = default;
  ModuleSet(const ModuleSet&) = delete;
  ModuleSet& operator=(const ModuleSet&) = delete;
  ~ModuleSet();

  /// Loads every "*.so" in `dir`, in name order, with RTLD_NOW|RTLD_LOCAL and
  /// adds each one's GetAPITable to `dispatcher`; a module stays mapped until
  /// the process ends, also after the set is destroyed. A file that cannot serve (a
  /// link to nothing, not a regular file, not loadable, no GetAPITable) is
  /// skipped with a warning naming it and why. Returns false with `*error`
  /// set when the folder cannot be read or no module gave a method.
  bool LoadFolder(const std::string& dir, Dispatcher* dispatcher, std::string* error);

 private:
  std::vector<void*> handles_;
};

/// Writes a JSON value compactly on one line: the bytes JsonCpp's
/// StreamWriter gives with "indentation" "" and its other settings left as
/// they are (members in key order, anything but printable ASCII escaped).
std::string WriteJson(const Json::Value& value);

}  // namespace quor::host

#endif  // QUOR_HOST_DISPATCH_H
