#include "common_setting.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string_view>

#include "net_error.h"
#include "network_handler.h"
#include "qlibc.h"
#include "quor_domain.h"
#include "quor_net.h"
#include "quorwireless.h"

namespace quor {
namespace network {
namespace {

// Holds the three switches: readSwitches compares against it, and the ARP and multiple-gateway
// steps write to it.
constexpr const char kConfFile[] = "/etc/quorinfo.conf";
constexpr const char kDefaultsFile[] = "/etc.defaults/quorinfo.conf";
// Takes the key, then the value: "arp_ignore" and "yes" become the line arp_ignore="yes".
constexpr const char kKeyValueFormat[] = "%s=\"%s\"\n";
constexpr const char kArpIgnoreSwitch[] = "/proc/sys/net/ipv4/conf/all/arp_ignore";
constexpr const char kPolicyRoutingScript[] = "/usr/libexec/net/interface_policy_routing.sh";
constexpr const char kNetdTool[] = "/usr/quor/sbin/quornetdtool";
constexpr const char kHaScript[] = "/usr/quor/quorha/etc.defaults/rc.ha";
constexpr const char kDomainUpdateCommand[] = "/usr/quor/sbin/quorwin -updateDomain";
constexpr int kDnsListSize = 512;

// A null response is tolerated, so the methods keep their logging and return values when there is
// nowhere to put an error.
void AnswerError(QUOR::APIResponse* pResponse, int code, const Json::Value& data = Json::Value()) {
  if (pResponse != nullptr) pResponse->SetError(code, data);
}

/// Owns a string list; frees it once on destruction, also when it is null.
class SzList {
 public:
  SzList() = default;
  explicit SzList(PQLIBC_SZLIST pList) : m_pList(pList) {}
  ~SzList() { QLIBCSzListFree(m_pList); }
  SzList(const SzList&) = delete;
  SzList& operator=(const SzList&) = delete;
  PQLIBC_SZLIST get() const { return m_pList; }
  // Gives library calls the owned pointer's own address; if a call stores another pointer there,
  // that one is what the destructor frees.
  PQLIBC_SZLIST* addr() { return &m_pList; }

 private:
  PQLIBC_SZLIST m_pList = nullptr;
};

// The two failures stay apart because getNameServer answers them with different error codes;
// rereadCurrent only cares whether the result is kRead.
enum class ListRead { kRead, kNoList, kFailed };

/// Empties `primary` and `secondary`, then fills them with the platform's
/// first two name servers. The list is allocated into `list`, empty on
/// entry, which the caller releases after reporting a failure.
ListRead ReadNameServers(SzList& list, std::string& primary, std::string& secondary) {
  // Clearing comes before anything that can fail, so a failed read leaves both strings empty. A
  // caller that wants to keep its old values must pass temporaries, as rereadCurrent does.
  primary.clear();
  secondary.clear();
  *list.addr() = QLIBCSzListAlloc(kDnsListSize);
  if (list.get() == nullptr) return ListRead::kNoList;
  if (QUORNetDNSListGet(list.addr()) < 0) return ListRead::kFailed;
  // The pointer is fetched again because the call above received its address and may have changed
  // it, even to null.
  const PQLIBC_SZLIST pList = list.get();
  const int count = pList != nullptr ? pList->nItem : 0;
  const char* szItem = nullptr;
  // With one server in the list, primary is set and secondary stays empty; a null item likewise
  // leaves its string empty.
  if (count > 0 && (szItem = QLIBCSzListGet(pList, 0)) != nullptr) primary = szItem;
  if (count > 1 && (szItem = QLIBCSzListGet(pList, 1)) != nullptr) secondary = szItem;
  return ListRead::kRead;
}

// The third state lets callers differ: IsWinDomainEnable reports an error and answers false, while
// rereadCurrent keeps the value loaded earlier.
enum class Membership { kMember, kNone, kUnknown };

/// Windows-domain membership: supported, joined and online. kUnknown when
/// the query failed, with the error state set.
Membership QueryMembership() {
  int joined = 0;
  int online = 0;
  char szDomain[128];
  memset(szDomain, 0, sizeof(szDomain));
  // Only 0, a clean mismatch, ends here. A check that fails returns a negative number and goes on
  // to the domain query.
  if (QLIBCFileCheckKeyValue(kDefaultsFile, "supportdomain", "yes", 0) == 0) {
    return Membership::kNone;
  }
  memset(szDomain, 0, sizeof(szDomain));
  if (WINIQuery1(szDomain, sizeof(szDomain), &joined, &online) < 0) return Membership::kUnknown;
  // Both flags are required: joined = 1 with online = 0 gives kNone, so DNSApply still changes
  // name servers in that state. LeaveDomain looks at joined alone.
  return joined != 0 && online != 0 ? Membership::kMember : Membership::kNone;
}

/// Owns an interface object; deletes it once on destruction, null included.
class InterfaceHolder {
 public:
  InterfaceHolder() = default;
  ~InterfaceHolder() { Interface::DeleteInterface(m_pInterface); }
  InterfaceHolder(const InterfaceHolder&) = delete;
  InterfaceHolder& operator=(const InterfaceHolder&) = delete;
  // Does not delete an object already held, so call it at most once per holder.
  void reset(Interface* pInterface) { m_pInterface = pInterface; }
  Interface* get() const { return m_pInterface; }

 private:
  Interface* m_pInterface = nullptr;
};

/// Holds service restarts off for its lifetime, after waiting for one under
/// way.
class ServiceRestartHold {
 public:
  // Waiting comes first so that a restart already running is finished before new ones are blocked.
  // A mask of 0 is passed when the host name stays the same.
  explicit ServiceRestartHold(int mask) {
    NetworkHandler::WaitServiceRestart();
    NetworkHandler::PreventServiceRestart(mask);
  }
  ~ServiceRestartHold() { NetworkHandler::AllowServiceRestart(); }
  ServiceRestartHold(const ServiceRestartHold&) = delete;
  ServiceRestartHold& operator=(const ServiceRestartHold&) = delete;
};

/// Holds a read scope of the platform for its lifetime: the reads of one
/// load share one look at what changed on the system.
class ReadScope {
 public:
  ReadScope() { QLIBCReadScopeBegin(); }
  ~ReadScope() { QLIBCReadScopeEnd(); }
  ReadScope(const ReadScope&) = delete;
  ReadScope& operator=(const ReadScope&) = delete;
};

/// Frees a scheduler task list, if one was handed out, on destruction.
class TaskListHolder {
 public:
  TaskListHolder() = default;
  ~TaskListHolder() {
    // The free function is called only for a list that was really handed out, unlike the other
    // holders, which pass null on.
    if (m_pList != nullptr) QUORSchedTaskListFree(&m_pList);
  }
  TaskListHolder(const TaskListHolder&) = delete;
  TaskListHolder& operator=(const TaskListHolder&) = delete;
  QUOR_SCHED_TASK_LIST* get() const { return m_pList; }
  QUOR_SCHED_TASK_LIST** addr() { return &m_pList; }

 private:
  QUOR_SCHED_TASK_LIST* m_pList = nullptr;
};

// A text with a NUL byte would be validated and applied only up to that
// byte, while the change decision compares all of it.
bool HasNul(const std::string& text) { return text.find('\0') != std::string::npos; }

// Empty is valid because it means "no server in this slot"; setNameServer then leaves the entry
// out.
bool IsAddressOrEmpty(const std::string& text) {
  return text.empty() || (!HasNul(text) && QUORNetGetAddrType(text.c_str()) != 0);
}

// The request's text as it may stand in a log line: a client's control
// characters (a line end above all) would forge or break lines.
std::string Printable(std::string text) {
  for (char& c : text) {
    // The cast matters where char is signed: a byte of 0x80 or above would be negative, pass the <
    // 0x20 test and be replaced. As it stands, "a\nb" becomes "a?b" and UTF-8 text is kept.
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = '?';
  }
  return text;
}

// The length is bounded by the buffer, so a text that fills it without a terminating NUL yields
// exactly `size` characters instead of reading past the end.
std::string BufferText(const char* buffer, size_t size) {
  return std::string(buffer, strnlen(buffer, size));
}

// The members "gateway_info" takes from the interface data, literals,
// which JsonCpp keeps without copying.
const char* const kSummaryKeys[] = {"ip", "mask", "type", "status", "use_dhcp", "ifname"};

// True when `info` is an object with exactly the members of kSummaryKeys.
bool HoldsExactlySummaryKeys(const Json::Value& info) {
  if (!info.isObject() || info.size() != std::size(kSummaryKeys)) return false;
  for (auto it = info.begin(); it != info.end(); ++it) {
    const char* end = nullptr;
    const char* name = it.memberName(&end);
    const std::string_view member(name, static_cast<size_t>(end - name));
    if (std::find(std::begin(kSummaryKeys), std::end(kSummaryKeys), member) == std::end(kSummaryKeys)) {
      return false;
    }
  }
  return true;
}

// The scheduler's filter for the domain-update task.
int IsDomainUpdateTask(const QUOR_SCHED_TASK* pTask) {
  // Returns 1 to select a task and 0 to pass it over. Errors also give 0, so a task whose command
  // cannot be read is never picked for removal.
  char szCommand[1024];
  memset(szCommand, 0, sizeof(szCommand));
  if (pTask == nullptr) {
    NET_LOG("Invaild Argument (%s)=[%d]\n", "__null != pTask", 0);
    QLIBCErrSetEx(QLIBC_ERR_INVALID_ARG, __FILE_NAME__, __LINE__);
    return 0;
  }
  if (QUORSchedCTaskGetCommand(szCommand, sizeof(szCommand), pTask) < 0) {
    NET_LOG_LIBERR("get task command failed. [0x%04X %s:%d]");
    return 0;
  }
  // The whole command must be equal; the same program with an extra argument does not match.
  return BufferText(szCommand, sizeof(szCommand)) == kDomainUpdateCommand ? 1 : 0;
}

/// Writes a switch's key; on failure answers 4300 and logs the step's line.
bool SetSwitchKey(QUOR::APIResponse* pResponse, const char* key, bool on) {
  if (QLIBCFileSetKeyValue(kConfFile, key, on ? "yes" : "no", kKeyValueFormat) >= 0) return true;
  AnswerError(pResponse, NET_ERR_FAILED);
  NET_LOG("Failed to set key[%s] in file[%s]", key, kConfFile);
  return false;
}

/// Puts a switch's key back after a later part of its step failed. The step
/// has answered its error already: a key that stays changed is logged only.
void RestoreSwitchKey(const char* key, bool on) {
  if (QLIBCFileSetKeyValue(kConfFile, key, on ? "yes" : "no", kKeyValueFormat) < 0)
    NET_LOG("Failed to restore key[%s] in file[%s]", key, kConfFile);
}

enum class SwitchWrite { kDone, kNotOpened, kNotWritten };

/// Writes the kernel's ARP-ignore switch.
SwitchWrite WriteArpIgnoreSwitch(bool on) {
  FILE* pSwitch = fopen(kArpIgnoreSwitch, "w");
  if (pSwitch == nullptr) return SwitchWrite::kNotOpened;
  // The kernel takes the value at the write, and reports a refusal there
  // or at the flush of the close.
  const bool written = fputc(on ? '1' : '0', pSwitch) != EOF;
  if (fclose(pSwitch) != 0 || !written) return SwitchWrite::kNotWritten;
  return SwitchWrite::kDone;
}

}  // namespace

// Both state flags start false, so ApplyData fails on a fresh object. The request and response
// pointers are borrowed and must outlive it.
CommonSetting::CommonSetting(QUOR::APIRequest* pRequest, QUOR::APIResponse* pResponse)
    : m_pRequest(pRequest),
      m_pResponse(pResponse),
      m_jsonData(),
      m_blLoaded(false),
      m_blDnsManual(false),
      m_blArpIgnore(false),
      m_blMultiGateway(false),
      m_blChecked(false),
      m_blNewDnsManual(false),
      m_blNewArpIgnore(false),
      m_blNewMultiGateway(false),
      m_blWinDomainEnabled(false) {}

CommonSetting::~CommonSetting() = default;

// On failure `hostname` keeps its former text, whereas getNameServer empties its outputs.
bool CommonSetting::getHostname(std::string& hostname) {
  char szHostname[QUOR_HOSTNAME_BUF_SIZE];
  memset(szHostname, 0, sizeof(szHostname));
  if (QUORLnxGetHostname(szHostname) >= 0) {
    hostname = BufferText(szHostname, sizeof(szHostname));
    return true;
  }
  AnswerError(m_pResponse, NET_ERR_FAILED);
  NET_LOG_LIBERR("get server_name failed [0x%04X %s:%d]");
  return false;
}

bool CommonSetting::getNameServer(std::string& primary, std::string& secondary) {
  // Declared outside the switch so that the list is freed only after the error has been answered
  // and logged.
  SzList list;
  switch (ReadNameServers(list, primary, secondary)) {
    case ListRead::kRead:
      return true;
    case ListRead::kNoList:
      AnswerError(m_pResponse, NET_ERR_NO_MEMORY);
      NET_LOG_LIBERR("Fail to alloc list[0x%04X %s:%d]");
      return false;
    case ListRead::kFailed:
      break;
  }
  AnswerError(m_pResponse, NET_ERR_FAILED);
  NET_LOG_LIBERR("get dns failed [0x%04X %s:%d]");
  return false;
}

bool CommonSetting::getGateway(std::string& gateway, std::string& gatewayConfig) {
  // The network handler's own code and data, read in that order.
  const auto answerHandlerError = [this]() {
    const int code = NetworkHandler::GetErrorCode();
    const Json::Value data = NetworkHandler::GetErrorData();
    AnswerError(m_pResponse, code, data);
  };
  // Both values are read into locals and handed over together, so a failure of the second read
  // leaves the caller's pair untouched. GetGateway depends on this to return the previous text.
  std::string current;
  std::string configured;
  if (NetworkHandler::GetGateway(current) < 0) {
    answerHandlerError();
    NET_LOG_LIBERR("get gateway failed [0x%04X %s:%d]");
    return false;
  }
  if (NetworkHandler::GetGatewayFromConfig(configured) < 0) {
    answerHandlerError();
    NET_LOG_LIBERR("get gateway config failed [0x%04X %s:%d]");
    return false;
  }
  gateway = current;
  gatewayConfig = configured;
  return true;
}

// An unknown membership counts as "not a member" and puts an error on the response, but LoadData
// does not let it affect its own result.
bool CommonSetting::IsWinDomainEnable() {
  const Membership membership = QueryMembership();
  if (membership == Membership::kUnknown) {
    AnswerError(m_pResponse, NET_ERR_FAILED);
    NET_LOG_LIBERR("Failed to get domain info.[0x%04X %s:%d]");
  }
  return membership == Membership::kMember;
}

int CommonSetting::getGatewayInterfaceInfo() {
  std::string name;
  Json::Value info;
  char szPPPoE[32];
  memset(szPPPoE, 0, sizeof(szPPPoE));

  Json::Value& summary = m_jsonData[Json::StaticString("gateway_info")];
  // Every path that does not read the interface leaves the defaults.
  const auto defaults = [&summary]() {
    summary = Json::Value();
    for (const char* key : {"ip", "mask", "status", "use_dhcp", "ifname"}) {
      summary[Json::StaticString(key)] = Json::StaticString("");
    }
    return 0;
  };

  InterfaceHolder iface;
  if (NetworkHandler::GetGatewayInterface(name) < 0) {
    NET_LOG("Failed to get interface");
    return defaults();
  }
  if (name.empty()) {
    NET_LOG("No default gateway, try to refresh v4 gateway");
    quorwireless::utils::RefreshGateway("GTYPE_V4");
    return defaults();
  }
  if (QUORPPPoeIntfGet(szPPPoE, sizeof(szPPPoE)) == 0 &&
      name == BufferText(szPPPoE, sizeof(szPPPoE))) {
    name = "pppoe";
  }
  iface.reset(Interface::CreateInterface(name));
  if (iface.get() == nullptr) {
    NET_LOG("[%s] is unknown", name.c_str());
    return defaults();
  }
  if (iface.get()->Load() < 0) {
    NET_LOG("Failed to load data [%s]", name.c_str());
    return defaults();
  }
  info = iface.get()->GetInfo();
  if (HoldsExactlySummaryKeys(info)) {
    summary = std::move(info);  // the usual data: taken whole, nothing copied
    return 0;
  }
  summary = Json::Value();
  for (const char* key : kSummaryKeys) {
    // Each member moves out of the data, which is dropped after; data that
    // is not an object lacks every member.
    Json::Value& member = summary[Json::StaticString(key)];
    if (!info.isObject() || !info.removeMember(key, &member)) member = Json::Value();
  }
  return 0;
}

void CommonSetting::readSwitches(bool keepUnread) {
  // `current` is a reference to the member itself, so assigning through the const table entry
  // below changes the object.
  const struct {
    const char* key;
    const char* on;
    bool& current;
  } switches[] = {
      {"dns_mode", "static", m_blDnsManual},
      {"arp_ignore", "yes", m_blArpIgnore},
      {"multi_gateway", "yes", m_blMultiGateway},
  };
  for (const auto& entry : switches) {
    // Worked cases: 1 sets true and 0 sets false in both modes; -1 sets true when keepUnread is
    // false and changes nothing when it is true.
    const int found = QLIBCFileCheckKeyValue(kConfFile, entry.key, entry.on, 0);
    // A failed check (negative) reads as on, like a match, unless kept.
    if (found >= 0 || !keepUnread) entry.current = found != 0;
  }
}

void CommonSetting::rereadCurrent() {
  // Quiet: the check answered and logged whatever failed then, and a value
  // that cannot be read now keeps the one the check loaded.
  std::string primary;
  // Locals are needed because ReadNameServers clears its outputs first; swapping only on kRead
  // keeps the loaded servers after a failure.
  std::string secondary;
  SzList list;
  if (ReadNameServers(list, primary, secondary) == ListRead::kRead) {
    m_strDnsPrimary.swap(primary);
    m_strDnsSecondary.swap(secondary);
  }
  const Membership membership = QueryMembership();
  if (membership != Membership::kUnknown) {
    m_blWinDomainEnabled = membership == Membership::kMember;
  }
  readSwitches(true);

  // What the request left out stays as the system has it now.
  const auto keep = [this](const char* name, auto& requested, const auto& current) {
    // The request cannot be null here: ApplyData calls this only after CheckData succeeded, and
    // that rejects a null request.
    if (!m_pRequest->HasParam(name)) requested = current;
  };
  keep("dns_primary", m_strNewDnsPrimary, m_strDnsPrimary);
  keep("dns_secondary", m_strNewDnsSecondary, m_strDnsSecondary);
  keep("dns_manual", m_blNewDnsManual, m_blDnsManual);
  keep("arp_ignore", m_blNewArpIgnore, m_blArpIgnore);
  keep("multi_gateway", m_blNewMultiGateway, m_blMultiGateway);
}

bool CommonSetting::LoadData() {
  const ReadScope scope;
  m_blLoaded = false;
  bool loaded = getHostname(m_strHostname);
  loaded = getNameServer(m_strDnsPrimary, m_strDnsSecondary) && loaded;
  loaded = getGateway(m_strGateway, m_strGatewayConfig) && loaded;

  m_blWinDomainEnabled = IsWinDomainEnable();
  readSwitches(false);
  m_strV6Gateway = quorwireless::utils::GetDefaultRoute<10>();

  getGatewayInterfaceInfo();
  m_jsonData[Json::StaticString("server_name")] = m_strHostname;
  m_jsonData[Json::StaticString("dns_primary")] = m_strDnsPrimary;
  m_jsonData[Json::StaticString("dns_secondary")] = m_strDnsSecondary;
  m_jsonData[Json::StaticString("dns_manual")] = m_blDnsManual;
  m_jsonData[Json::StaticString("enable_windomain")] = m_blWinDomainEnabled;
  m_jsonData[Json::StaticString("arp_ignore")] = m_blArpIgnore;
  m_jsonData[Json::StaticString("multi_gateway")] = m_blMultiGateway;
  m_jsonData[Json::StaticString("v6gateway")] = m_strV6Gateway;
  m_jsonData[Json::StaticString("gateway")] = m_strGateway;

  m_blLoaded = loaded;
  return loaded;
}

Json::Value& CommonSetting::GetJson() { return m_jsonData; }

const char* CommonSetting::GetGateway() {
  // The result is ignored because a failed read leaves the member as it was; the error is still
  // put on the response.
  getGateway(m_strGateway, m_strGatewayConfig);
  return m_strGateway.c_str();
}

bool CommonSetting::CheckData() {
  // Dropped before any new value is touched, so a check that stops halfway cannot leave a mixed
  // set of values for ApplyData to use.
  m_blChecked = false;
  if (m_pRequest == nullptr) {
    AnswerError(m_pResponse, NET_ERR_FAILED);
    NET_LOG("request is null");
    return false;
  }
  // A successful load is reused, so the values compared later may be older than this call;
  // rereadCurrent makes up for that.
  if (!m_blLoaded && !LoadData()) {
    AnswerError(m_pResponse, NET_ERR_FAILED);
    return false;
  }

  if (m_pRequest->HasParam("server_name")) {
    m_strNewHostname = m_pRequest->GetParam("server_name", Json::Value()).asString();
    if (HasNul(m_strNewHostname) || BlQLIBIsHostname(m_strNewHostname.c_str()) == 0) {
      AnswerError(m_pResponse, NET_ERR_BAD_VALUE);
      return false;
    }
    NET_LOG("check server_name: %s -> %s", m_strHostname.c_str(), m_strNewHostname.c_str());
  } else {
    // Equal old and new names are how ApplyData recognises that nothing was asked for.
    m_strNewHostname = m_strHostname;
  }

  if (m_pRequest->HasParam("dns_primary")) {
    m_strNewDnsPrimary = m_pRequest->GetParam("dns_primary", Json::Value()).asString();
    if (!IsAddressOrEmpty(m_strNewDnsPrimary)) {
      AnswerError(m_pResponse, NET_ERR_BAD_VALUE);
      return false;
    }
    NET_LOG("check dns_primary: %s -> %s", m_strDnsPrimary.c_str(), m_strNewDnsPrimary.c_str());
  } else {
    m_strNewDnsPrimary = m_strDnsPrimary;
  }

  if (m_pRequest->HasParam("dns_secondary")) {
    m_strNewDnsSecondary = m_pRequest->GetParam("dns_secondary", Json::Value()).asString();
    // Logged before validation, hence Printable; the other two texts are logged only after they
    // passed their checks.
    NET_LOG("dns_secondary [%s]", Printable(m_strNewDnsSecondary).c_str());
    if (!IsAddressOrEmpty(m_strNewDnsSecondary)) {
      AnswerError(m_pResponse, NET_ERR_BAD_VALUE);
      return false;
    }
  } else {
    m_strNewDnsSecondary = m_strDnsSecondary;
  }

  // `requested` refers to the member to be filled, while `current` is a plain copy used as the
  // fallback for an absent parameter.
  const struct {
    const char* name;
    bool& requested;
    bool current;
  } switches[] = {
      {"dns_manual", m_blNewDnsManual, m_blDnsManual},
      {"arp_ignore", m_blNewArpIgnore, m_blArpIgnore},
      {"multi_gateway", m_blNewMultiGateway, m_blMultiGateway},
  };
  for (const auto& entry : switches) {
    entry.requested = m_pRequest->HasParam(entry.name)
                          ? m_pRequest->GetParam(entry.name, Json::Value()).asBool()
                          : entry.current;
  }

  m_blChecked = true;
  return true;
}

bool CommonSetting::ApplyData(Json::Value& result) {
  // Step failures further down do not change the return value: they are answered or logged by the
  // step itself, and the remaining steps still run.
  if (!m_blLoaded || !m_blChecked) {
    AnswerError(m_pResponse, NET_ERR_FAILED);
    return false;
  }
  // One decision, the check's, gives the hold's mask and every host-name
  // step: the mask has to be known before the hold, and a request without
  // "server_name" already keeps the name it loaded.
  const bool hostnameChanged = m_strNewHostname != m_strHostname;
  // Zeroed as a whole because only the flags are filled in; the structure is passed on only in the
  // changed-name case.
  QLIB_NET_SERVICE_OPT options;
  memset(&options, 0, sizeof(options));
  if (hostnameChanged) options.flags |= QLIB_NET_SERVICE_OPT_HOSTNAME_CHANGED;
  const int mask = hostnameChanged ? static_cast<int>(QLIB_NET_SERVICE_HOSTNAME) : 0;
  // Lives until the function returns, so it also covers the host-name reload and the domain leave
  // at the end.
  const ServiceRestartHold hold(mask);
  // Another "set" may have changed the system between this request's check
  // and the hold: what the later steps change is decided against the system
  // as it is now, or that request's change would be skipped as already in
  // force, or undone for a parameter this one left out.
  rereadCurrent();

  if (hostnameChanged) {
    if (QUORLnxSetHostname(m_strNewHostname.c_str()) < 0) {
      AnswerError(m_pResponse, NET_ERR_FAILED);
      NET_LOG_LIBERR("set hostname failed [0x%04X %s:%d]");
    } else {
      // Cluster peers learn the new name from their hosts files.
      if (QUORHAIsRunning() != 0) QLIBCExec(kHaScript, "update-etc-hosts", nullptr, nullptr, nullptr);
      QUORLogSet1(2, 1, QUOR_EVENT_HOSTNAME_CHANGED, m_strHostname.c_str(),
                  m_strNewHostname.c_str(), "", "");
    }
  }

  // These must follow rereadCurrent, as each one decides by comparing new values with current
  // ones. Their results are not used here.
  DNSApply();
  ArpIgnoreApply();
  MultiGatewayApply();

  // The leave comes after the reload, and its outcome tells the client whether changing the name
  // also took the appliance out of a domain.
  if (hostnameChanged) {
    QLIBNetService(QLIB_NET_SERVICE_HOSTNAME, QLIB_NET_SERVICE_RELOAD, &options);
    result["hostname_changed_and_join_domain"] = LeaveDomain();
  } else {
    result["hostname_changed_and_join_domain"] = false;
  }
  return true;
}

bool CommonSetting::DNSApply() {
  // For an online domain member the name servers are left alone, and that counts as success.
  if (m_blWinDomainEnabled) return true;

  bool modeFailed = false;
  if (m_blNewDnsManual == m_blDnsManual) {
    // Automatic before and after: addresses sent in the request are ignored, because the system
    // chooses the servers itself.
    if (!m_blDnsManual) return true;
  } else {
    if (QUORNetDNSModeSet(m_blNewDnsManual ? "static" : "auto") < 0) {
      AnswerError(m_pResponse, NET_ERR_FAILED);
      NET_LOG_LIBERR("set static_dns_server failed [0x%04X %s:%d]");
      modeFailed = true;
    }
    if (!m_blNewDnsManual) {
      // Take over what the system now reports in automatic mode.
      getNameServer(m_strNewDnsPrimary, m_strNewDnsSecondary);
      return !modeFailed;
    }
  }

  // Reached only when the mode is to be manual. Switching from automatic to manual with the same
  // two addresses changes just the mode, and no list is written.
  if (m_strNewDnsPrimary == m_strDnsPrimary && m_strNewDnsSecondary == m_strDnsSecondary) {
    return !modeFailed;
  }
  return setNameServer(m_strNewDnsPrimary, m_strNewDnsSecondary);
}

bool CommonSetting::setNameServer(std::string& primary, std::string& secondary) {
  SzList list(QLIBCSzListAlloc(kDnsListSize));
  if (list.get() == nullptr) {
    AnswerError(m_pResponse, NET_ERR_NO_MEMORY);
    NET_LOG_LIBERR("Fail to alloc list[0x%04X %s:%d]");
    return false;
  }
  if (!primary.empty()) QLIBCSzListPush(list.addr(), primary.c_str());
  if (!secondary.empty()) QLIBCSzListPush(list.addr(), secondary.c_str());
  if (QUORNetDNSListSet(list.get()) < 0) {
    AnswerError(m_pResponse, NET_ERR_FAILED);
    NET_LOG_LIBERR("Fail to Set DNS.[0x%04X %s:%d]");
    return false;
  }
  QUORLogSet1(2, 1, QUOR_EVENT_DNS_CHANGED, "", "", "", "");
  return true;
}

bool CommonSetting::ArpIgnoreApply() {
  quorwireless::hook::ArpIgnoreChangeHook hook(m_blNewArpIgnore);
  if (m_blNewArpIgnore == m_blArpIgnore) return true;

  // A failure answers 4300 and leaves the switch as it was everywhere
  // "get" and the kernel look: a key already written goes back, and so
  // does a kernel switch already written. The script restores its own
  // routing when it fails. Should a kernel switch not go back, the key
  // stays with it, so that "get" still tells the kernel's.
  const bool on = m_blNewArpIgnore;
  hook.ExecHook(quorwireless::hook::PLUGIN_ACTION_PRE_CHANGE);
  if (!SetSwitchKey(m_pResponse, "arp_ignore", on)) return false;
  const SwitchWrite written = WriteArpIgnoreSwitch(on);
  if (written != SwitchWrite::kDone) {
    AnswerError(m_pResponse, NET_ERR_FAILED);
    if (written == SwitchWrite::kNotOpened) {
      NET_LOG("Failed to open file [%s].", kArpIgnoreSwitch);
    } else {
      NET_LOG("Failed to write file [%s].", kArpIgnoreSwitch);
    }
    RestoreSwitchKey("arp_ignore", !on);
    return false;
  }
  if (QLIBCExec(kPolicyRoutingScript, on ? "--webapi-start" : "--webapi-stop", nullptr, nullptr,
                nullptr) != 0) {
    AnswerError(m_pResponse, NET_ERR_FAILED);
    NET_LOG("Failed to run interface policy routing script");
    if (WriteArpIgnoreSwitch(!on) == SwitchWrite::kDone) {
      RestoreSwitchKey("arp_ignore", !on);
    } else {
      NET_LOG("Failed to restore file [%s]: key[arp_ignore] stays [%s]", kArpIgnoreSwitch,
              on ? "yes" : "no");
    }
    return false;
  }
  hook.ExecHook(quorwireless::hook::PLUGIN_ACTION_POST_CHANGE);
  return true;
}

bool CommonSetting::MultiGatewayApply() {
  if (m_blNewMultiGateway == m_blMultiGateway) return true;

  const bool on = m_blNewMultiGateway;
  if (!SetSwitchKey(m_pResponse, "multi_gateway", on)) return false;
  // The daemon is reconfigured for IPv4 first; IPv6 only when that worked.
  // A failure answers 4300 and puts back what this step had changed: the
  // key, and the IPv4 mode when IPv6 failed. The key tells the IPv4 mode:
  // should that not go back, the key stays with it.
  const auto run = [](const char* argument) {
    return QLIBCExec(kNetdTool, argument, nullptr, nullptr, nullptr) >= 0;
  };
  const char* v4 = on ? "--enable-multi-gateway" : "--disable-multi-gateway";
  const char* v6 = on ? "--enable-multi-gateway-v6" : "--disable-multi-gateway-v6";
  if (!run(v4)) {
    AnswerError(m_pResponse, NET_ERR_FAILED);
    if (on) {
      NET_LOG("Failed to enable multiple gateway");
    } else {
      NET_LOG("Failed to disable multiple gateway");
    }
    RestoreSwitchKey("multi_gateway", !on);
    return false;
  }
  if (!run(v6)) {
    AnswerError(m_pResponse, NET_ERR_FAILED);
    if (on) {
      NET_LOG("Failed to enable multiple gateway for IPV6");
    } else {
      NET_LOG("Failed to disable multiple gateway for IPV6");
    }
    if (run(on ? "--disable-multi-gateway" : "--enable-multi-gateway")) {
      RestoreSwitchKey("multi_gateway", !on);
    } else {
      NET_LOG("Failed to restore multiple gateway: key[multi_gateway] stays [%s]", on ? "yes" : "no");
    }
    return false;
  }
  return true;
}

bool CommonSetting::LeaveDomain() {
  // Starting at 0 matters: if the query fails without filling these in, the function logs it and
  // then returns false at the joined test.
  int joined = 0;
  int online = 0;
  char szDomain[1024];
  memset(szDomain, 0, sizeof(szDomain));
  if (QLIBCFileCheckKeyValue(kDefaultsFile, "supportdomain", "yes", 1) == 0) return false;
  if (WINIQuery1(szDomain, sizeof(szDomain), &joined, &online) < 0) {
    NET_LOG_LIBERR("get domain info failed [0x%04X %s:%d]");
  }
  // An appliance that is joined but offline goes on to leave as well, since `online` is not
  // consulted.
  if (joined == 0) return false;

  QUOR_WIN_JOIN join;
  memset(&join, 0, sizeof(join));
  // The domain is left by joining a plain workgroup, with empty credentials.
  join.type = QUOR_WIN_JOIN_WORKGROUP;
  join.szName = "WORKGROUP";
  join.szUser = "";
  join.szPassword = "";
  // A failure is only logged: the update task is removed and true returned all the same, as the
  // result says that a leave was attempted.
  if (QUORWinJoin1(&join) < 0) NET_LOG_LIBERR("clear domain info failed [0x%04X %s:%d]");
  RemoveDomainUpdatePeriod();
  return true;
}

void CommonSetting::RemoveDomainUpdatePeriod() {
  TaskListHolder list;
  if (QUORSchedTaskListGet(list.addr(), IsDomainUpdateTask) < 0) return;
  const QUOR_SCHED_TASK_LIST* pList = list.get();
  if (pList == nullptr || pList->nTask <= 0 || pList->pTasks == nullptr) return;
  // Only the first task that passed the filter is removed; a negative id means there is nothing to
  // remove. The holder frees the list on each return.
  const int id = QUORSchedTaskGetID(pList->pTasks[0]);
  if (id >= 0 && QUORSchedTaskRemove(id) < 0) {
    NET_LOG_LIBERR("Failed to delete domain update schedule task %d. [0x%04X %s:%d]", id);
  }
}

}  // namespace network
}  // namespace quor
