// The C library's syslog is this fake's; the header must come first.
#include "syslog_entry.h"

#include "fake_platform.h"

#include <dlfcn.h>
#include <syslog.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <sstream>

#include <json/writer.h>

#include "network_handler.h"
#include "qlibc.h"
#include "quor_domain.h"
#include "quor_net.h"
#include "quorwireless.h"

namespace fake {
namespace {

struct World {
  State state;
  std::vector<std::string> journal;
  std::vector<std::string> sequence;
  std::vector<LogLine> logs;
  std::map<std::string, std::deque<int>> scripts;
  Counters counters;
  int errCode = 0;
  std::string errFile;
  int errLine = 0;
  std::string arpRedirect;
  std::vector<std::string> outsideReadScope;
};

World& W() {
  static World* world = new World();
  return *world;
}

std::string Quote(const char* text) {
  return text == nullptr ? "null" : "\"" + std::string(text) + "\"";
}

std::string Quote(const std::string& text) { return "\"" + text + "\""; }

/// A format text as a C literal would spell it.
std::string QuoteEscaped(const char* text) {
  if (text == nullptr) return "null";
  std::string quoted = "\"";
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c == '\n') {
      quoted += "\\n";
    } else {
      if (*c == '"' || *c == '\\') quoted += '\\';
      quoted += *c;
    }
  }
  return quoted + "\"";
}

std::string CompactJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

std::string Hex(uint32_t value) {
  char text[16];
  snprintf(text, sizeof(text), "0x%X", value);
  return text;
}

std::string Hex(int value) { return Hex(static_cast<uint32_t>(value)); }

void Record(const std::string& entry) {
  W().journal.push_back(entry);
  W().sequence.push_back(entry);
  if (W().counters.readScopes == 0) W().outsideReadScope.push_back(entry);
}

/// The scripted result of `call`, or `dflt` when none is queued. A negative
/// result records the configured failure in the error state.
int Result(const std::string& call, int dflt = 0) {
  int result = dflt;
  auto it = W().scripts.find(call);
  if (it != W().scripts.end() && !it->second.empty()) {
    result = it->second.front();
    it->second.pop_front();
  }
  if (result == kThrow) throw std::bad_alloc();
  if (result < 0) {
    W().errCode = S().failCode;
    W().errFile = S().failFile;
    W().errLine = S().failLine;
  }
  return result;
}

bool Contains(const std::vector<std::string>& list, const std::string& text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

void CopyOut(char* buffer, int size, const std::string& text) {
  if (size <= 0) return;
  snprintf(buffer, static_cast<size_t>(size), "%s", text.c_str());
}

std::string ListText(PQLIBC_SZLIST pList) {
  std::string text = "[";
  for (int i = 0; pList != nullptr && i < pList->nItem; ++i) {
    if (i > 0) text += ", ";
    text += Quote(pList->ppszItem[i]);
  }
  return text + "]";
}

PQLIBC_SZLIST NewList(int size) {
  auto* pList = static_cast<PQLIBC_SZLIST>(calloc(1, sizeof(QLIBC_SZLIST)));
  pList->nSize = size;
  ++W().counters.listsAlive;
  return pList;
}

void FreeList(PQLIBC_SZLIST pList) {
  for (int i = 0; i < pList->nItem; ++i) free(pList->ppszItem[i]);
  free(pList->ppszItem);
  free(pList);
  --W().counters.listsAlive;
}

/// Replaces `*ppList` by a new list holding its items and then `text`, as
/// a real library may when it grows the list.
void Append(PQLIBC_SZLIST* ppList, const char* text) {
  PQLIBC_SZLIST pOld = *ppList;
  PQLIBC_SZLIST pNew = NewList(pOld->nSize);
  pNew->ppszItem = static_cast<char**>(calloc(static_cast<size_t>(pOld->nItem) + 1, sizeof(char*)));
  for (int i = 0; i < pOld->nItem; ++i) pNew->ppszItem[i] = strdup(pOld->ppszItem[i]);
  pNew->ppszItem[pOld->nItem] = strdup(text);
  pNew->nItem = pOld->nItem + 1;
  FreeList(pOld);
  *ppList = pNew;
}

class FakeInterface : public quor::network::Interface {
 public:
  explicit FakeInterface(std::string name) : m_name(std::move(name)) {
    ++W().counters.interfacesAlive;
  }
  ~FakeInterface() override { --W().counters.interfacesAlive; }
  int Load() override {
    Record("Load(" + Quote(m_name) + ")");
    return Result("Load");
  }
  Json::Value GetInfo() override {
    Record("GetInfo(" + Quote(m_name) + ")");
    return S().interfaces[m_name];
  }
  const std::string& name() const { return m_name; }

 private:
  std::string m_name;
};

void CaptureLog(int priority, const char* format, va_list args) {
  char text[4096];
  vsnprintf(text, sizeof(text), format, args);
  W().logs.push_back({priority, text, format});
  W().sequence.push_back(std::string("syslog ") + text);
}

}  // namespace

bool Request::HasParam(const std::string& name) const { return m_params.isMember(name); }

Json::Value Request::GetParam(const std::string& name, const Json::Value& defaultValue) const {
  fetched.push_back(name);
  return m_params.isMember(name) ? m_params[name] : defaultValue;
}

Answer Success(const Json::Value& data) { return {true, 0, data}; }
Answer Error(int code, const Json::Value& data) { return {false, code, data}; }

void Response::SetSuccess(const Json::Value& data) {
  answers.push_back(Success(data));
  W().sequence.push_back("SetSuccess(" + CompactJson(data) + ")");
}

void Response::SetError(int code, const Json::Value& data) {
  answers.push_back(Error(code, data));
  W().sequence.push_back("SetError(" + std::to_string(code) +
                         (data.isNull() ? "" : ", " + CompactJson(data)) + ")");
}

std::vector<int> Response::ErrorCodes() const {
  std::vector<int> codes;
  for (const Answer& a : answers) {
    if (!a.success) codes.push_back(a.code);
  }
  return codes;
}

State& S() { return W().state; }

void Reset() {
  World& w = W();
  w.state = State();
  w.state.interfaces["eth0"] = Json::Value(Json::objectValue);
  Json::Value& eth0 = w.state.interfaces["eth0"];
  eth0["ifname"] = "eth0";
  eth0["ip"] = "192.0.2.10";
  eth0["mask"] = "255.255.255.0";
  eth0["type"] = "lan";
  eth0["status"] = "connected";
  eth0["use_dhcp"] = true;
  w.state.files["/etc/quorinfo.conf"] = {
      {"dns_mode", "auto"}, {"arp_ignore", "no"}, {"multi_gateway", "no"}};
  w.state.files["/etc.defaults/quorinfo.conf"] = {{"supportdomain", "no"}};
  w.state.reachable = {"192.0.2.53", "www.wikipedia.org"};
  w.state.arpSwitchFile = w.arpRedirect;
  if (!w.arpRedirect.empty()) std::ofstream(w.arpRedirect, std::ios::trunc);
  w.journal.clear();
  w.outsideReadScope.clear();
  w.sequence.clear();
  w.logs.clear();
  w.scripts.clear();
  w.counters = Counters();
  w.errCode = 0;
  w.errFile.clear();
  w.errLine = 0;
}

void RedirectArpSwitch(const std::string& path) {
  W().arpRedirect = path;
  S().arpSwitchFile = path;
}

void ClearJournal() {
  W().journal.clear();
  W().outsideReadScope.clear();
  W().sequence.clear();
  W().logs.clear();
}

void Script(const std::string& call, std::initializer_list<int> results) {
  auto& queue = W().scripts[call];
  queue.insert(queue.end(), results.begin(), results.end());
}

const std::vector<std::string>& journal() { return W().journal; }

const std::vector<std::string>& JournalOutsideReadScope() { return W().outsideReadScope; }

std::vector<std::string> JournalOf(std::initializer_list<const char*> prefixes) {
  std::vector<std::string> picked;
  for (const std::string& entry : W().journal) {
    for (const char* prefix : prefixes) {
      if (entry.rfind(prefix, 0) == 0) {
        picked.push_back(entry);
        break;
      }
    }
  }
  return picked;
}

const std::vector<std::string>& sequence() { return W().sequence; }

const std::vector<LogLine>& logs() { return W().logs; }

std::vector<std::string> LogTexts() {
  std::vector<std::string> texts;
  for (const LogLine& line : W().logs) texts.push_back(line.text);
  return texts;
}

const Counters& counters() { return W().counters; }

}  // namespace fake

using fake::Quote;
using fake::Record;
using fake::Result;
using fake::S;
using fake::W;

// ---- system library ----

int QLIBCFileCheckKeyValue(const char* file, const char* key, const char* value, int mode) {
  Record("QLIBCFileCheckKeyValue(" + Quote(file) + ", " + Quote(key) + ", " + Quote(value) +
         ", " + std::to_string(mode) + ")");
  const auto& files = S().files;
  auto f = files.find(file);
  bool match = false;
  if (f != files.end()) {
    auto k = f->second.find(key);
    match = k != f->second.end() && k->second == value;
  }
  return Result("QLIBCFileCheckKeyValue", match ? 1 : 0);
}

int QLIBCFileSetKeyValue(const char* file, const char* key, const char* value, const char* format) {
  Record("QLIBCFileSetKeyValue(" + Quote(file) + ", " + Quote(key) + ", " + Quote(value) + ", " +
         fake::QuoteEscaped(format) + ")");
  const int result = Result("QLIBCFileSetKeyValue");
  if (result >= 0) S().files[file][key] = value;
  return result;
}

int QLIBCExec(const char* program, const char* arg1, const char* arg2, const char* arg3,
              const char* arg4) {
  std::string entry = "QLIBCExec(" + Quote(program);
  const char* args[] = {arg1, arg2, arg3, arg4};
  for (const char* arg : args) {
    if (arg == nullptr) break;
    entry += ", " + Quote(arg);
  }
  Record(entry + ")");
  int dflt = 0;
  if (strcmp(program, "ping") == 0) {
    dflt = arg1 != nullptr && fake::Contains(S().reachable, arg1) ? 0 : -1;
  }
  return Result("QLIBCExec", dflt);
}

int QLIBCErrGet(void) { return W().errCode; }
const char* QLIBCErrorGetFile(void) { return W().errFile.c_str(); }
int QLIBCErrorGetLine(void) { return W().errLine; }

int QLIBCErrSetEx(int code, const char* file, int line) {
  Record("QLIBCErrSetEx(" + fake::Hex(code) + ", " + Quote(file) + ", line)");
  W().errCode = code;
  W().errFile = file;
  W().errLine = line;
  return 0;
}

// Read scopes change no answer of the fake: counted, not journaled.
void QLIBCReadScopeBegin(void) {
  ++W().counters.readScopes;
  ++W().counters.readScopesBegun;
}

void QLIBCReadScopeEnd(void) { --W().counters.readScopes; }

PQLIBC_SZLIST QLIBCSzListAlloc(int size) {
  Record("QLIBCSzListAlloc(" + std::to_string(size) + ")");
  if (Result("QLIBCSzListAlloc") < 0) return nullptr;
  return fake::NewList(size);
}

int QLIBCSzListPush(PQLIBC_SZLIST* ppList, const char* text) {
  fake::Append(ppList, text);
  return 0;
}

const char* QLIBCSzListGet(PQLIBC_SZLIST pList, int index) {
  if (pList == nullptr || index < 0 || index >= pList->nItem) return nullptr;
  return pList->ppszItem[index];
}

void QLIBCSzListFree(PQLIBC_SZLIST pList) {
  ++W().counters.listFrees;
  if (pList == nullptr) {
    ++W().counters.nullListFrees;
    return;
  }
  fake::FreeList(pList);
}

// ---- platform services ----

int QUORLnxGetHostname(char* szHostname) {
  Record("QUORLnxGetHostname()");
  const int result = Result("QUORLnxGetHostname");
  if (result >= 0) fake::CopyOut(szHostname, QUOR_HOSTNAME_BUF_SIZE, S().hostname);
  return result;
}

int QUORLnxSetHostname(const char* szHostname) {
  Record("QUORLnxSetHostname(" + Quote(szHostname) + ")");
  const int result = Result("QUORLnxSetHostname");
  if (result >= 0) S().hostname = szHostname;
  return result;
}

int BlQLIBIsHostname(const char* szHostname) {
  Record("BlQLIBIsHostname(" + Quote(szHostname) + ")");
  return Result("BlQLIBIsHostname", fake::Contains(S().invalidHostnames, szHostname) ? 0 : 1);
}

int QUORNetGetAddrType(const char* szAddr) {
  Record("QUORNetGetAddrType(" + Quote(szAddr) + ")");
  int kind = 0;
  if (fake::Contains(S().addresses, szAddr)) kind = strchr(szAddr, ':') != nullptr ? 6 : 4;
  return Result("QUORNetGetAddrType", kind);
}

int QUORNetDNSListGet(PQLIBC_SZLIST* ppList) {
  Record("QUORNetDNSListGet()");
  const int result = Result("QUORNetDNSListGet");
  if (result < 0) return result;
  for (const std::string& server : S().dns) fake::Append(ppList, server.c_str());
  return result;
}

int QUORNetDNSListSet(PQLIBC_SZLIST pList) {
  Record("QUORNetDNSListSet(" + fake::ListText(pList) + ")");
  const int result = Result("QUORNetDNSListSet");
  if (result >= 0) {
    S().dns.clear();
    for (int i = 0; i < pList->nItem; ++i) S().dns.push_back(pList->ppszItem[i]);
  }
  return result;
}

int QUORNetDNSModeSet(const char* szMode) {
  Record("QUORNetDNSModeSet(" + Quote(szMode) + ")");
  const int result = Result("QUORNetDNSModeSet");
  if (result >= 0) S().files["/etc/quorinfo.conf"]["dns_mode"] = szMode;
  return result;
}

int QUORNetDNSGet(char* szBuf, int size) {
  Record("QUORNetDNSGet(" + std::to_string(size) + ")");
  const int result = Result("QUORNetDNSGet");
  if (result >= 0) fake::CopyOut(szBuf, size, S().dnsForTest);
  return result;
}

int QUORPPPoeIntfGet(char* szBuf, int size) {
  Record("QUORPPPoeIntfGet(" + std::to_string(size) + ")");
  const int result = Result("QUORPPPoeIntfGet", S().pppoeInterface.empty() ? -1 : 0);
  if (result >= 0) fake::CopyOut(szBuf, size, S().pppoeInterface);
  return result;
}

int QUORHAIsRunning(void) {
  Record("QUORHAIsRunning()");
  return Result("QUORHAIsRunning");
}

int QUORLogSet1(int level, int category, uint32_t eventCode, const char* szArg1,
                const char* szArg2, const char* szArg3, const char* szArg4) {
  Record("QUORLogSet1(" + std::to_string(level) + ", " + std::to_string(category) + ", " +
         fake::Hex(eventCode) + ", " + Quote(szArg1) + ", " + Quote(szArg2) + ", " +
         Quote(szArg3) + ", " + Quote(szArg4) + ")");
  return Result("QUORLogSet1");
}

int QLIBNetService(uint32_t mask, int action, const QLIB_NET_SERVICE_OPT* pOpt) {
  Record("QLIBNetService(" + fake::Hex(mask) + ", " + std::to_string(action) + ", {" +
         std::to_string(pOpt->reserved0) + ", " + std::to_string(pOpt->flags) + ", " +
         std::to_string(pOpt->reserved2) + ", " + std::to_string(pOpt->reserved3) + "})");
  return Result("QLIBNetService");
}

// ---- domain and scheduler ----

int WINIQuery1(char* szDomain, int size, int* pJoined, int* pOnline) {
  Record("WINIQuery1(" + std::to_string(size) + ")");
  const int result = Result("WINIQuery1");
  if (result < 0) return result;
  fake::CopyOut(szDomain, size, S().domainJoined ? "EXAMPLE" : "WORKGROUP");
  *pJoined = S().domainJoined;
  *pOnline = S().domainOnline;
  return result;
}

int QUORWinJoin1(const QUOR_WIN_JOIN* pJoin) {
  // Every byte past the named fields must be zero.
  bool restZero = pJoin->reserved == 0;
  for (char c : pJoin->reserved2) restZero = restZero && c == 0;
  Record("QUORWinJoin1(" + std::to_string(pJoin->type) + ", " + Quote(pJoin->szName) + ", " +
         Quote(pJoin->szUser) + ", " + Quote(pJoin->szPassword) +
         (restZero ? "" : ", nonzero padding") + ")");
  const int result = Result("QUORWinJoin1");
  if (result >= 0) S().domainJoined = 0;
  return result;
}

int QUORSchedTaskListGet(QUOR_SCHED_TASK_LIST** ppList, QUOR_SCHED_TASK_FILTER filter) {
  Record("QUORSchedTaskListGet()");
  const int result = Result("QUORSchedTaskListGet");
  if (result < 0) return result;
  std::vector<QUOR_SCHED_TASK> picked;
  if (S().offerNullTask) Record("filter(null) = " + std::to_string(filter(nullptr)));
  for (const fake::Task& task : S().tasks) {
    QUOR_SCHED_TASK t = {task.id, nullptr, nullptr, const_cast<char*>(task.command.c_str())};
    const int selected = filter(&t);
    Record("filter(" + std::to_string(task.id) + ") = " + std::to_string(selected));
    if (selected == 1) picked.push_back(t);
  }
  *ppList = nullptr;
  if (picked.empty()) return result;
  auto* pList = new QUOR_SCHED_TASK_LIST;
  pList->nTask = static_cast<int>(picked.size());
  pList->pTasks = new QUOR_SCHED_TASK[picked.size()];
  std::copy(picked.begin(), picked.end(), pList->pTasks);
  ++W().counters.taskListsAlive;
  *ppList = pList;
  return result;
}

int QUORSchedTaskGetID(const struct _tag_quor_sched_task_& task) {
  Record("QUORSchedTaskGetID(" + std::to_string(task.id) + ")");
  return Result("QUORSchedTaskGetID", task.id);
}

int QUORSchedTaskRemove(int id) {
  Record("QUORSchedTaskRemove(" + std::to_string(id) + ")");
  const int result = Result("QUORSchedTaskRemove");
  if (result >= 0) {
    auto& tasks = S().tasks;
    tasks.erase(std::remove_if(tasks.begin(), tasks.end(),
                               [id](const fake::Task& t) { return t.id == id; }),
                tasks.end());
  }
  return result;
}

void QUORSchedTaskListFree(QUOR_SCHED_TASK_LIST** ppList) {
  Record("QUORSchedTaskListFree()");
  if (*ppList == nullptr) return;
  delete[] (*ppList)->pTasks;
  delete *ppList;
  *ppList = nullptr;
  --W().counters.taskListsAlive;
}

int QUORSchedCTaskGetCommand(char* szBuf, int size, const QUOR_SCHED_TASK* pTask) {
  Record("QUORSchedCTaskGetCommand(" + std::to_string(size) + ", " + std::to_string(pTask->id) +
         ")");
  const int result = Result("QUORSchedCTaskGetCommand");
  if (result >= 0) fake::CopyOut(szBuf, size, pTask->szCommand);
  return result;
}

// ---- network handler and interfaces ----

namespace quor {
namespace network {

int NetworkHandler::GetGateway(std::string& gateway) {
  Record("GetGateway()");
  const int result = Result("GetGateway");
  if (result >= 0) gateway = S().gateway;
  return result;
}

int NetworkHandler::GetGatewayFromConfig(std::string& gateway) {
  Record("GetGatewayFromConfig()");
  const int result = Result("GetGatewayFromConfig");
  if (result >= 0) gateway = S().gatewayConfig;
  return result;
}

int NetworkHandler::GetGatewayInterface(std::string& ifname) {
  Record("GetGatewayInterface()");
  const int result = Result("GetGatewayInterface");
  if (result >= 0) ifname = S().gatewayInterface;
  return result;
}

int NetworkHandler::GetErrorCode() {
  Record("GetErrorCode()");
  return S().handlerErrorCode;
}

Json::Value NetworkHandler::GetErrorData() {
  Record("GetErrorData()");
  return S().handlerErrorData;
}

int NetworkHandler::WaitServiceRestart() {
  Record("WaitServiceRestart()");
  return Result("WaitServiceRestart");
}

int NetworkHandler::PreventServiceRestart(int mask) {
  Record("PreventServiceRestart(" + fake::Hex(static_cast<uint32_t>(mask)) + ")");
  ++W().counters.holds;
  return Result("PreventServiceRestart");
}

int NetworkHandler::AllowServiceRestart() {
  Record("AllowServiceRestart()");
  --W().counters.holds;
  return Result("AllowServiceRestart");
}

Interface* Interface::CreateInterface(const std::string& name) {
  Record("CreateInterface(" + Quote(name) + ")");
  if (S().interfaces.count(name) == 0) return nullptr;
  return new fake::FakeInterface(name);
}

void Interface::DeleteInterface(Interface* pInterface) {
  ++W().counters.interfaceDeletes;
  if (pInterface == nullptr) {
    Record("DeleteInterface(null)");
    return;
  }
  Record("DeleteInterface(" + Quote(static_cast<fake::FakeInterface*>(pInterface)->name()) + ")");
  delete pInterface;
}

Interface::~Interface() = default;

}  // namespace network
}  // namespace quor

// ---- wireless utilities and hooks ----

namespace quorwireless {
namespace utils {

template <>
std::string GetDefaultRoute<10>() {
  Record("GetDefaultRoute<10>()");
  return S().v6Gateway;
}

int RefreshGateway(const std::string& type) {
  Record("RefreshGateway(" + Quote(type) + ")");
  return Result("RefreshGateway");
}

}  // namespace utils

namespace hook {

BaseHook::BaseHook(const std::string& name) : m_strName(name) { ++W().counters.hooksAlive; }

BaseHook::~BaseHook() { --W().counters.hooksAlive; }

int BaseHook::ExecHook(_tag_sdk_plugin_action_ action) {
  Record("ExecHook(" + Quote(m_strName) + ", " + std::to_string(action) + ", " +
         Quote(Argument()) + ")");
  return Result("ExecHook");
}

ArpIgnoreChangeHook::ArpIgnoreChangeHook(bool enable)
    : BaseHook("arp_ignore_change"), m_blEnable(enable) {
  Record(std::string("ArpIgnoreChangeHook(") + (enable ? "true" : "false") + ")");
}

ArpIgnoreChangeHook::~ArpIgnoreChangeHook() { Record("~ArpIgnoreChangeHook()"); }

std::string ArpIgnoreChangeHook::Argument() const { return m_blEnable ? "yes" : "no"; }

}  // namespace hook
}  // namespace quorwireless

// ---- the C library: the system log and the kernel's ARP-ignore switch ----

namespace quor {
void OnSyslog(int priority, const char* format, va_list args) { fake::CaptureLog(priority, format, args); }
}  // namespace quor

extern "C" {

using OpenFn = FILE* (*)(const char*, const char*);

static FILE* RedirectedOpen(OpenFn real, const char* path, const char* mode) {
  if (path != nullptr && strcmp(path, "/proc/sys/net/ipv4/conf/all/arp_ignore") == 0) {
    Record("fopen(" + Quote(path) + ", " + Quote(mode) + ")");
    // A scripted negative result fails one open, an empty path every one.
    if (Result("fopen") < 0 || S().arpSwitchFile.empty()) return nullptr;
    return real(S().arpSwitchFile.c_str(), mode);
  }
  return real(path, mode);
}

// With 64-bit file offsets <stdio.h> binds the name fopen to the symbol
// fopen64, so the definition below is whichever of the two the build calls,
// and the real one is looked up by that symbol.
#if defined(_FILE_OFFSET_BITS) && _FILE_OFFSET_BITS == 64
#define FAKE_FOPEN_SYMBOL "fopen64"
#else
#define FAKE_FOPEN_SYMBOL "fopen"
#endif

FILE* fopen(const char* path, const char* mode) {
  static const OpenFn real = reinterpret_cast<OpenFn>(dlsym(RTLD_NEXT, FAKE_FOPEN_SYMBOL));
  return RedirectedOpen(real, path, mode);
}

#if !(defined(_FILE_OFFSET_BITS) && _FILE_OFFSET_BITS == 64)
// A caller that names fopen64 itself.
FILE* fopen64(const char* path, const char* mode) {
  static const OpenFn real = reinterpret_cast<OpenFn>(dlsym(RTLD_NEXT, "fopen64"));
  return RedirectedOpen(real, path, mode);
}
#endif

}  // extern "C"
