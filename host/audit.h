// The audit trail: one line per event that says who did what from where.
// Every line begins with "audit: " and names the caller as "account NAME",
// "token NAME" or "anyone" (a host that asks for no sign-in).
#ifndef QUOR_HOST_AUDIT_H
#define QUOR_HOST_AUDIT_H

#include <functional>
#include <string>
#include <vector>

#include <json/value.h>

#include "dispatch.h"

namespace quor::host {

/// Writes one audit line (LOG_AUTH | LOG_NOTICE, on the host's path that
/// never blocks a request). `line` is the text after "audit: ".
void Audit(const std::string& line);

/// Sends the audit lines to `sink` instead (the text after "audit: ");
/// null sends them to the log again. For tests, which read what was said.
void SetAuditSink(std::function<void(const std::string&)> sink);

/// Each setting that differs between two answers of `get`, as
/// `name OLD -> NEW` in name order: members of objects by their dotted
/// path (`gateway_info.ip`), every other value as compact JSON, a member
/// that is absent on one side as `(none)`. Values are cut to 64 characters
/// and made safe for a log line; names too.
std::vector<std::string> Changes(const Json::Value& before, const Json::Value& after);

/// Runs `call`, and when it is a method that may change something (one
/// outside `readMethods`) writes its audit line: who, from where, the API,
/// the method, the answer's code and each setting that changed, by the
/// API's `get` (same version) read right before and right after it. Such
/// calls still run side by side: one that overlapped another says so, as
/// the other's changes may show in its reads. An API without `get` (in any
/// version), or a `get` that fails, leaves the line saying that what
/// changed is not known.
Outcome DispatchAudited(const Dispatcher& dispatcher, ApiCall call, const std::string& who, const std::string& from,
                        const std::vector<std::string>& readMethods);

}  // namespace quor::host

#endif  // QUOR_HOST_AUDIT_H
