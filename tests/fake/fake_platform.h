// A scripted fake of the web-API host and the platform, for module tests.
//
// Every platform call the module makes is appended to journal() as one text,
// "Name(args)" with texts quoted, in call order; the scheduler adds
// "filter(ID) = ANSWER" (ID "null" for a null task) for each task it offers
// the module's filter. Results come from a queue
// per call name (Script), else from a default that succeeds with the state
// held in State; a scripted result of 0 or more has the same effect as the
// default success. syslog lines are captured with their priority and
// format. sequence() holds the calls, the answers on any Response and the
// log lines together, in the order they happened.
#ifndef QUOR_TESTS_FAKE_PLATFORM_H
#define QUOR_TESTS_FAKE_PLATFORM_H

#include <deque>
#include <map>
#include <string>
#include <vector>

#include <json/value.h>

#include "webapi.h"

namespace fake {

/// A request whose parameters are the members of a JSON object.
class Request : public QUOR::APIRequest {
 public:
  explicit Request(Json::Value params = Json::Value(Json::objectValue))
      : m_params(std::move(params)) {}
  bool HasParam(const std::string& name) const override;
  Json::Value GetParam(const std::string& name, const Json::Value& defaultValue) const override;

  /// Names passed to GetParam, in order.
  mutable std::vector<std::string> fetched;

 private:
  Json::Value m_params;
};

/// One call on a response.
struct Answer {
  bool success;
  int code;  ///< 0 for a success
  Json::Value data;
  bool operator==(const Answer& other) const {
    return success == other.success && code == other.code && data == other.data;
  }
};
Answer Success(const Json::Value& data);
Answer Error(int code, const Json::Value& data = Json::Value());

class Response : public QUOR::APIResponse {
 public:
  void SetSuccess(const Json::Value& data) override;
  void SetError(int code, const Json::Value& data) override;
  std::vector<Answer> answers;
  /// Error codes in answer order.
  std::vector<int> ErrorCodes() const;
};

struct Task {
  int id;
  std::string command;
};

/// The fake system's state. Reset() restores these defaults.
struct State {
  std::string hostname = "appliance";
  std::vector<std::string> dns = {"192.0.2.53", "192.0.2.54"};
  std::string gateway = "192.0.2.1";
  std::string gatewayConfig = "192.0.2.254";
  std::string gatewayInterface = "eth0";
  std::string v6Gateway = "2001:db8::1";
  std::string pppoeInterface;  ///< empty: QUORPPPoeIntfGet fails
  int handlerErrorCode = 0x2001;
  Json::Value handlerErrorData;
  /// Interface data by name; CreateInterface answers null for other names.
  std::map<std::string, Json::Value> interfaces;
  /// Configuration files: path -> key -> value.
  std::map<std::string, std::map<std::string, std::string>> files;
  int domainJoined = 0;
  int domainOnline = 0;
  std::vector<Task> tasks = {{3, "/usr/bin/backup"}, {7, "/usr/quor/sbin/quorwin -updateDomain"}};
  /// The scheduler offers its filter a null task before the real ones.
  bool offerNullTask = false;
  std::vector<std::string> addresses = {"192.0.2.53", "192.0.2.54", "198.51.100.7",
                                        "2001:db8::53", "8.8.8.8"};
  std::vector<std::string> invalidHostnames = {"bad_name", "", "-x"};
  /// Ping destinations that answer.
  std::vector<std::string> reachable;
  std::string dnsForTest = "192.0.2.53";
  /// Error state recorded by every scripted failure.
  int failCode = 0x0123;
  std::string failFile = "fake.c";
  int failLine = 42;
  /// Where writes to the kernel's ARP-ignore switch go; empty: open fails.
  /// Reset() sets it from RedirectArpSwitch.
  std::string arpSwitchFile;
};

State& S();
/// Restores the default state, empties journal, logs and scripts. The
/// redirect of the ARP-ignore switch stays, its file emptied.
void Reset();

/// Sends writes to the kernel's ARP-ignore switch to `path` from now on,
/// across Reset(); "" makes opening the switch fail.
void RedirectArpSwitch(const std::string& path);

/// Empties the journal, the sequence and the captured log lines; state and
/// scripts stay.
void ClearJournal();

/// A scripted result that makes the call throw std::bad_alloc, as a library
/// call may when memory runs out.
constexpr int kThrow = -0x7fffffff;

/// Queues results for the next calls of `call`; each call takes one.
void Script(const std::string& call, std::initializer_list<int> results);

const std::vector<std::string>& journal();
/// The journal's entries made while no read scope was open.
const std::vector<std::string>& JournalOutsideReadScope();
/// Journal entries that begin with one of the prefixes, in order.
std::vector<std::string> JournalOf(std::initializer_list<const char*> prefixes);

/// The journal's entries, the answers ("SetError(4300)", "SetError(CODE,
/// DATA)" with data that is not null, "SetSuccess(DATA)", DATA as compact
/// JSON) and the log lines ("syslog TEXT"), in one order.
const std::vector<std::string>& sequence();

struct LogLine {
  int priority;
  std::string text;
  std::string format;  ///< as the caller passed it
};
const std::vector<LogLine>& logs();
std::vector<std::string> LogTexts();

/// Objects alive now, and release calls made.
struct Counters {
  int listsAlive = 0;
  int listFrees = 0;
  int nullListFrees = 0;
  int interfacesAlive = 0;
  int interfaceDeletes = 0;
  int hooksAlive = 0;
  int holds = 0;  ///< PreventServiceRestart minus AllowServiceRestart
  int taskListsAlive = 0;
  int readScopes = 0;       ///< QLIBCReadScopeBegin minus QLIBCReadScopeEnd
  int readScopesBegun = 0;  ///< QLIBCReadScopeBegin calls
};
const Counters& counters();

}  // namespace fake

#endif  // QUOR_TESTS_FAKE_PLATFORM_H
