// The request-scoped settings object of "QUOR.Core.Network".
#ifndef QUOR_NETWORK_COMMON_SETTING_H
#define QUOR_NETWORK_COMMON_SETTING_H

#include <string>

#include <json/value.h>

#include "export.h"
#include "webapi.h"

namespace quor {
namespace network {

/// Reads the appliance's common network settings, validates a "set" request
/// against them and applies it. Lives on a handler's stack for one request;
/// borrows the request and response and answers every failure on the
/// response itself.
class NET_API CommonSetting {
 public:
  CommonSetting(QUOR::APIRequest* pRequest, QUOR::APIResponse* pResponse);
  ~CommonSetting();
  CommonSetting(const CommonSetting&) = delete;
  CommonSetting& operator=(const CommonSetting&) = delete;

  /// Reads the current settings and builds the "get" answer. True when the
  /// host name, name servers and gateways were all read.
  bool LoadData();
  /// Loads (once) and reads the "set" parameters into the new values,
  /// validating host name and name servers. Changes nothing on the system.
  bool CheckData();
  /// Applies the new values; false only when the object is not loaded and
  /// checked. Writes "hostname_changed_and_join_domain" into `result`.
  bool ApplyData(Json::Value& result);

  /// The "get" answer, by reference.
  Json::Value& GetJson();
  /// The current IPv4 default gateway after a re-read; the previous text
  /// when that fails. Valid until the next re-read or destruction.
  const char* GetGateway();

  /// Name-server step of ApplyData.
  bool DNSApply();
  /// ARP-ignore step of ApplyData; true when unchanged or fully applied.
  bool ArpIgnoreApply();
  /// Multiple-gateway step of ApplyData.
  bool MultiGatewayApply();
  /// Leaves a Windows domain; true when the leave was attempted.
  bool LeaveDomain();
  /// Removes the scheduled domain-update task, if any.
  void RemoveDomainUpdatePeriod();
  /// True when the appliance supports domains and is joined and online.
  bool IsWinDomainEnable();

  bool getHostname(std::string& hostname);
  bool getNameServer(std::string& primary, std::string& secondary);
  bool getGateway(std::string& gateway, std::string& gatewayConfig);
  /// Writes "gateway_info" of the answer; always 0.
  int getGatewayInterfaceInfo();
  bool setNameServer(std::string& primary, std::string& secondary);

 private:
  /// Reads the three switches of the configuration file; with `keepUnread`
  /// a switch whose check fails keeps its value instead of reading as on.
  void readSwitches(bool keepUnread);
  /// Re-reads, under the hold, what the name-server and switch steps
  /// compare against, and takes it as the new value of every such parameter
  /// the request left out. Answers and logs nothing; a value it cannot read
  /// keeps the loaded one.
  void rereadCurrent();

  QUOR::APIRequest* m_pRequest;
  QUOR::APIResponse* m_pResponse;
  Json::Value m_jsonData;
  bool m_blLoaded;
  std::string m_strHostname;
  std::string m_strDnsPrimary;
  std::string m_strDnsSecondary;
  std::string m_strGateway;
  std::string m_strGatewayConfig;
  std::string m_strV6Gateway;
  bool m_blDnsManual;
  bool m_blArpIgnore;
  bool m_blMultiGateway;
  bool m_blChecked;
  std::string m_strNewHostname;
  std::string m_strNewDnsPrimary;
  std::string m_strNewDnsSecondary;
  bool m_blNewDnsManual;
  bool m_blNewArpIgnore;
  bool m_blNewMultiGateway;
  bool m_blWinDomainEnabled;
};

}  // namespace network
}  // namespace quor

#endif  // QUOR_NETWORK_COMMON_SETTING_H
