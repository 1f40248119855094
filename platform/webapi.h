// The web-API host's side of a module: request and response objects and the
// method table the host reads from GetAPITable.
#ifndef QUOR_PLATFORM_WEBAPI_H
#define QUOR_PLATFORM_WEBAPI_H

#include <cstdint>
#include <string>

#include <json/value.h>

namespace QUOR {

/// A client's request, owned by the host and lent to a handler for one call.
/// The host implements it; a module only reads through it.
class APIRequest {
 public:
  /// True when the request carries a parameter of that name.
  virtual bool HasParam(const std::string& name) const = 0;
  /// The parameter's value, or `defaultValue` when the request lacks it.
  virtual Json::Value GetParam(const std::string& name,
                               const Json::Value& defaultValue) const = 0;

 protected:
  ~APIRequest() = default;
};

/// The answer to a request, owned by the host. A handler may call both
/// operations several times; each call keeps a copy of `data`, and the host
/// decides what the client sees from the whole sequence.
class APIResponse {
 public:
  virtual void SetSuccess(const Json::Value& data) = 0;
  virtual void SetError(int code, const Json::Value& data) = 0;

 protected:
  ~APIResponse() = default;
};

}  // namespace QUOR

/// A method handler. Handlers have C++ linkage.
typedef void APIHandler(QUOR::APIRequest* request, QUOR::APIResponse* response);

/// One row of a module's method table. A table ends with a row whose fields
/// are all zero; readers stop there.
struct APIMethodEntry {
  const char* szApi;
  int32_t version;
  const char* szMethod;
  APIHandler* pHandler;
};

/// The one symbol a host looks up in a module (C linkage).
extern "C" typedef const APIMethodEntry* GetAPITableFn(void);

#endif  // QUOR_PLATFORM_WEBAPI_H
