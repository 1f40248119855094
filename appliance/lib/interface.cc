// quor::network::Interface: live data of a kernel interface (the netlink
// view, or ioctl without one) and its address mode from the root's
// configuration.
#include <arpa/inet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "error.h"
#include "ifupdown.h"
#include "networkd.h"
#include "journal.h"
#include "keyvalue.h"
#include "netlink_view.h"
#include "network_handler.h"
#include "pppoe.h"
#include "root.h"
#include "unique_fd.h"

namespace quor {
namespace network {

Interface::~Interface() = default;

namespace {

bool IsKernelName(const std::string& name) {
  return !name.empty() && name.size() < IFNAMSIZ && name.find('/') == std::string::npos &&
         name != "." && name != "..";
}

// The "type" of an interface from its ARP hardware type (ARPHRD_*: a
// link's ifi_type, or the address family SIOCGIFHWADDR answers).
const char* TypeOfHardware(int hardwareType) {
  switch (hardwareType) {
    case ARPHRD_ETHER: return "ethernet";
    case ARPHRD_LOOPBACK: return "loopback";
    case ARPHRD_PPP: return "ppp";
    case ARPHRD_NONE: return "tunnel";
    default: return "other";
  }
}

// The interface's data by ioctl, where there is no netlink view. 0, or -1
// with the error state set (NOT_FOUND when there is no such interface).
int ReadLinkDirect(const std::string& kernelName, platform::LinkData& link) {
  // One datagram socket answers every question about the interface; its
  // network namespace is the caller's.
  const UniqueFd socketFd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socketFd.Valid()) return QUOR_FAIL(QLIBC_ERR_SYSTEM);
  const int fd = socketFd.Get();
  struct ifreq flagsReq = {};
  std::strncpy(flagsReq.ifr_name, kernelName.c_str(), IFNAMSIZ - 1);
  struct ifreq indexReq = flagsReq;
  if (ioctl(fd, SIOCGIFINDEX, &indexReq) != 0) return QUOR_FAIL(QLIBC_ERR_NOT_FOUND);
  struct ifreq hwReq = flagsReq;
  if (ioctl(fd, SIOCGIFFLAGS, &flagsReq) != 0 || ioctl(fd, SIOCGIFHWADDR, &hwReq) != 0) {
    return QUOR_FAIL_ERRNO(errno == ENODEV ? ENOENT : errno, QLIBC_ERR_SYSTEM);
  }

  // The kernel answers the first IPv4 address labelled with the name, the
  // one a dump lists first; the mask is asked for that very address. No
  // address (EADDRNOTAVAIL), or the interface gone meanwhile: no address.
  platform::LinkData data;
  data.flags = static_cast<unsigned short>(flagsReq.ifr_flags);
  data.type = hwReq.ifr_hwaddr.sa_family;
  struct ifreq addrReq = indexReq;
  std::memset(&addrReq.ifr_ifru, 0, sizeof addrReq.ifr_ifru);
  if (ioctl(fd, SIOCGIFADDR, &addrReq) == 0 && addrReq.ifr_addr.sa_family == AF_INET) {
    char text[INET_ADDRSTRLEN];
    const auto* sin = reinterpret_cast<const struct sockaddr_in*>(&addrReq.ifr_addr);
    if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) != nullptr) data.ip = text;
    struct ifreq maskReq = addrReq;
    if (ioctl(fd, SIOCGIFNETMASK, &maskReq) == 0) {
      const auto* m = reinterpret_cast<const struct sockaddr_in*>(&maskReq.ifr_netmask);
      if (inet_ntop(AF_INET, &m->sin_addr, text, sizeof text) != nullptr) data.mask = text;
    }
  }
  link = std::move(data);
  return 0;
}

// Whether a kernel interface is known by `name`.
bool LinkExists(const std::string& name) {
  switch (platform::ViewLink(name, nullptr)) {
    case platform::ViewAnswer::kFound: return true;
    case platform::ViewAnswer::kAbsent: return false;
    case platform::ViewAnswer::kNoView: break;
  }
  return if_nametoindex(name.c_str()) != 0;
}

// An interface object. `m_name` is the name it was made for ("pppoe" or
// a kernel name); the kernel interface behind it is found at Load.
class LinuxInterface : public Interface {
 public:
  explicit LinuxInterface(const std::string& name) : m_name(name) {}
  ~LinuxInterface() override = default;

  int Load() override {
    int rc = LoadInfo();
    platform::JournalLine line("Interface::Load");
    line.Arg(m_name);
    if (rc >= 0) line.Read("info", m_info);
    line.WriteRead(rc);
    return rc;
  }

  Json::Value GetInfo() override {
    if (!m_info.isNull()) return m_info;
    // Not loaded yet: the data of an interface object before Load.
    Json::Value info(Json::objectValue);
    info[Json::StaticString("ifname")] = m_name == "pppoe" ? "" : m_name;
    info[Json::StaticString("ip")] = "";
    info[Json::StaticString("mask")] = "";
    info[Json::StaticString("type")] = "";
    info[Json::StaticString("status")] = "disconnected";
    info[Json::StaticString("use_dhcp")] = false;
    return info;
  }

 private:
  int LoadInfo() {
    const bool pppoe = m_name == "pppoe";
    std::string kernelName = m_name;
    if (pppoe && platform::ConfiguredPppoeInterface(kernelName) < 0) return -1;
    platform::LinkData link;
    switch (platform::ViewLink(kernelName, &link)) {
      case platform::ViewAnswer::kFound: break;
      case platform::ViewAnswer::kAbsent: return QUOR_FAIL(QLIBC_ERR_NOT_FOUND);
      case platform::ViewAnswer::kNoView:
        if (ReadLinkDirect(kernelName, link) < 0) return -1;
        break;
    }

    bool useDhcp = false;
    if (!pppoe) {
      // BOOTPROTO in the interface's ifcfg file decides; without one, the
      // system's own network stack: systemd-networkd's DHCP= where networkd
      // configures the link, else ifupdown's "inet dhcp"; none: static.
      std::string proto;
      int rc = platform::ReadKey(
          platform::RootPath("/etc/sysconfig/network-scripts/ifcfg-" + kernelName), "BOOTPROTO",
          proto);
      if (rc < 0 && QLIBCErrGet() != QLIBC_ERR_NOT_FOUND) return -1;
      if (rc > 0) {
        useDhcp = proto == "dhcp";
      } else if ((rc = platform::NetworkdDhcp(kernelName, &useDhcp)) < 0) {
        return -1;
      } else if (rc == 0 && platform::IfupdownInetDhcp(kernelName, &useDhcp) < 0) {
        return -1;
      }
    }

    const bool connected = (link.flags & IFF_UP) && (link.flags & IFF_RUNNING);
    // Nothing failed: the data is replaced as a whole (in place after the
    // first load; literal keys, which JsonCpp keeps without copying).
    m_info[Json::StaticString("ifname")] = kernelName;
    m_info[Json::StaticString("ip")] = link.ip;
    m_info[Json::StaticString("mask")] = link.mask;
    // Literal texts too, which a copy of the data (GetInfo) shares.
    m_info[Json::StaticString("type")] = Json::StaticString(pppoe ? "pppoe" : TypeOfHardware(link.type));
    m_info[Json::StaticString("status")] = Json::StaticString(connected ? "connected" : "disconnected");
    m_info[Json::StaticString("use_dhcp")] = useDhcp;
    return 0;
  }

  std::string m_name;
  Json::Value m_info;  // null until the first successful Load
};

}  // namespace

Interface* Interface::CreateInterface(const std::string& name) {
  Interface* object = nullptr;
  if (name == "pppoe" || (IsKernelName(name) && LinkExists(name))) {
    object = new LinuxInterface(name);
  } else {
    QUOR_FAIL(QLIBC_ERR_NOT_FOUND);
  }
  platform::JournalLine("Interface::CreateInterface").Arg(name).Write(object != nullptr);
  return object;
}

void Interface::DeleteInterface(Interface* pInterface) { delete pInterface; }

}  // namespace network
}  // namespace quor
