#include "netlink_view.h"

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <libmnl/libmnl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "process_watcher.h"
#include "read_scope.h"
#include "unique_fd.h"

namespace quor {
namespace platform {

namespace {

constexpr int kReceiveBuffer = 1 << 20;  // room for a burst of notifications
constexpr size_t kMessageRoom = 64 * 1024;  // above the kernel's largest netlink datagram
constexpr int kMaxRounds = 8;  // dumps in one call before the kernel is read directly
constexpr int kDumpWaitMs = 2000;
constexpr unsigned kGroups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR |
                             RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;

struct LinkEntry {
  std::string name;
  std::vector<std::string> altNames;
  unsigned flags = 0;
  unsigned short type = 0;
};

struct AddressEntry {
  int index = 0;
  struct in_addr local = {};
  unsigned char prefix = 0;
  bool secondary = false;
  std::string label;
  std::string ip, mask;  // as the ioctls' answers are written
};

struct RouteEntry {
  uint32_t table = 0;
  unsigned char tos = 0;
  unsigned char type = 0;
  uint32_t metric = 0;
  int oif = 0;  // 0: no device
  std::string gateway;
  bool multipath = false;
  bool opaque = false;  // a nexthop object whose nexthop the message does not carry

  bool operator==(const RouteEntry& o) const {
    return table == o.table && tos == o.tos && type == o.type && metric == o.metric &&
           oif == o.oif && gateway == o.gateway && multipath == o.multipath && opaque == o.opaque;
  }
};

// What one dump fills; each part is dumped again when it may be wrong.
enum Part { kLinks, kAddresses, kRoutes4, kRoutes6, kParts };

// An attribute the view reads, and the check libmnl makes of it before it
// is read: `length`, when set, is the exact payload of a binary one (an
// address). A message with an attribute that fails its check is not used.
struct Rule {
  uint16_t type;
  enum mnl_attr_data_type kind;
  size_t length;
};

struct Walk {
  const Rule* rules;
  size_t count;
  const struct nlattr** found;  // found[i]: the attribute of rules[i], or null
};

int KeepAttribute(const struct nlattr* attr, void* data) {
  const Walk& walk = *static_cast<const Walk*>(data);
  const uint16_t type = mnl_attr_get_type(attr);
  for (size_t i = 0; i < walk.count; ++i) {
    const Rule& rule = walk.rules[i];
    if (rule.type != type) continue;
    const int checked = rule.length > 0 ? mnl_attr_validate2(attr, rule.kind, rule.length)
                                        : mnl_attr_validate(attr, rule.kind);
    if (checked < 0) return MNL_CB_ERROR;
    walk.found[i] = attr;
  }
  return MNL_CB_OK;
}

// The attributes of message `h` after its family header of `header` bytes,
// one per rule; false when one fails its check.
template <size_t N>
bool Attributes(const struct nlmsghdr* h, size_t header, const Rule (&rules)[N], const struct nlattr* (&found)[N]) {
  Walk walk{rules, N, found};
  return mnl_attr_parse(h, static_cast<unsigned>(header), &KeepAttribute, &walk) == MNL_CB_OK;
}

// The same for the attributes packed in `payload`.
template <size_t N>
bool Attributes(const void* payload, size_t length, const Rule (&rules)[N], const struct nlattr* (&found)[N]) {
  Walk walk{rules, N, found};
  return mnl_attr_parse_payload(payload, length, &KeepAttribute, &walk) == MNL_CB_OK;
}

std::string AddressText(int family, const struct nlattr* attr) {
  char text[INET6_ADDRSTRLEN];
  return inet_ntop(family, mnl_attr_get_payload(attr), text, sizeof text) != nullptr ? text : "";
}

// The payload of an address of `family`: 0 (unchecked) for another family,
// whose messages the view does not keep.
size_t AddressLength(int family) { return family == AF_INET ? 4 : family == AF_INET6 ? 16 : 0; }

bool ParseLink(const struct nlmsghdr* h, int& index, LinkEntry& link) {
  if (h->nlmsg_len < NLMSG_LENGTH(sizeof(struct ifinfomsg))) return false;
  const auto* m = static_cast<const struct ifinfomsg*>(mnl_nlmsg_get_payload(h));
  static const Rule kRules[] = {{IFLA_IFNAME, MNL_TYPE_NUL_STRING, 0}, {IFLA_PROP_LIST, MNL_TYPE_NESTED, 0}};
  const struct nlattr* at[2] = {};
  if (!Attributes(h, sizeof *m, kRules, at) || at[0] == nullptr) return false;
  index = m->ifi_index;
  link.flags = m->ifi_flags;
  link.type = m->ifi_type;
  link.name = mnl_attr_get_str(at[0]);
  if (at[1] != nullptr) {
    // Alternative names: the one attribute that comes several times.
    auto each = [](const struct nlattr* a, void* data) {
      if (mnl_attr_get_type(a) != IFLA_ALT_IFNAME) return MNL_CB_OK;
      if (mnl_attr_validate(a, MNL_TYPE_NUL_STRING) < 0) return MNL_CB_ERROR;
      static_cast<LinkEntry*>(data)->altNames.push_back(mnl_attr_get_str(a));
      return MNL_CB_OK;
    };
    if (mnl_attr_parse_nested(at[1], each, &link) != MNL_CB_OK) return false;
  }
  return index > 0;
}

std::string MaskText(unsigned prefix) {
  struct in_addr mask;
  mask.s_addr = htonl(prefix == 0 ? 0 : prefix >= 32 ? 0xFFFFFFFFu : ~0u << (32 - prefix));
  char text[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, &mask, text, sizeof text) != nullptr ? text : "";
}

bool ParseAddress(const struct nlmsghdr* h, int& family, AddressEntry& address) {
  if (h->nlmsg_len < NLMSG_LENGTH(sizeof(struct ifaddrmsg))) return false;
  const auto* m = static_cast<const struct ifaddrmsg*>(mnl_nlmsg_get_payload(h));
  const Rule rules[] = {{IFA_LOCAL, MNL_TYPE_BINARY, AddressLength(m->ifa_family)},
                        {IFA_LABEL, MNL_TYPE_NUL_STRING, 0},
                        {IFA_FLAGS, MNL_TYPE_U32, 0}};
  const struct nlattr* at[3] = {};
  if (!Attributes(h, sizeof *m, rules, at)) return false;
  family = m->ifa_family;
  address.index = static_cast<int>(m->ifa_index);
  address.prefix = m->ifa_prefixlen;
  if (at[0] != nullptr && family == AF_INET) std::memcpy(&address.local, mnl_attr_get_payload(at[0]), 4);
  if (at[1] != nullptr) address.label = mnl_attr_get_str(at[1]);
  const uint32_t flags = at[2] != nullptr ? mnl_attr_get_u32(at[2]) : m->ifa_flags;
  address.secondary = (flags & IFA_F_SECONDARY) != 0;
  char text[INET_ADDRSTRLEN];
  if (inet_ntop(AF_INET, &address.local, text, sizeof text) != nullptr) address.ip = text;
  address.mask = MaskText(address.prefix);
  return true;
}

// A route message; `isDefault` when it is a default route of the FIB (not a
// cached clone).
bool ParseRoute(const struct nlmsghdr* h, int& family, bool& isDefault, RouteEntry& route) {
  if (h->nlmsg_len < NLMSG_LENGTH(sizeof(struct rtmsg))) return false;
  const auto* m = static_cast<const struct rtmsg*>(mnl_nlmsg_get_payload(h));
  const size_t addressLength = AddressLength(m->rtm_family);
  const Rule rules[] = {{RTA_TABLE, MNL_TYPE_U32, 0},    {RTA_PRIORITY, MNL_TYPE_U32, 0},
                        {RTA_NH_ID, MNL_TYPE_U32, 0},    {RTA_OIF, MNL_TYPE_U32, 0},
                        {RTA_GATEWAY, MNL_TYPE_BINARY, addressLength}, {RTA_MULTIPATH, MNL_TYPE_BINARY, 0}};
  enum { kTable, kPriority, kNexthopId, kOif, kGateway, kMultipath };
  const struct nlattr* at[6] = {};
  if (!Attributes(h, sizeof *m, rules, at)) return false;
  family = m->rtm_family;
  isDefault = m->rtm_dst_len == 0 && !(m->rtm_flags & RTM_F_CLONED);
  route.table = at[kTable] != nullptr ? mnl_attr_get_u32(at[kTable]) : m->rtm_table;
  route.tos = m->rtm_tos;
  route.type = m->rtm_type;
  if (at[kPriority] != nullptr) route.metric = mnl_attr_get_u32(at[kPriority]);
  bool nexthop = at[kOif] != nullptr;
  if (at[kOif] != nullptr) route.oif = static_cast<int>(mnl_attr_get_u32(at[kOif]));
  if (at[kGateway] != nullptr && addressLength > 0) route.gateway = AddressText(family, at[kGateway]);
  if (at[kMultipath] != nullptr) {
    // The first nexthop is the one the kernel's route tables print.
    const auto* nh = static_cast<const struct rtnexthop*>(mnl_attr_get_payload(at[kMultipath]));
    const size_t len = mnl_attr_get_payload_len(at[kMultipath]);
    if (len >= sizeof *nh && nh->rtnh_len >= sizeof *nh && nh->rtnh_len <= len) {
      const Rule nexthopRules[] = {{RTA_GATEWAY, MNL_TYPE_BINARY, addressLength}};
      const struct nlattr* gateway[1] = {};
      if (!Attributes(reinterpret_cast<const char*>(nh) + RTNH_LENGTH(0), nh->rtnh_len - RTNH_LENGTH(0),
                      nexthopRules, gateway))
        return false;
      route.multipath = RTNH_ALIGN(nh->rtnh_len) + sizeof *nh <= len;
      route.oif = nh->rtnh_ifindex;
      route.gateway = gateway[0] != nullptr && addressLength > 0 ? AddressText(family, gateway[0]) : "";
      nexthop = true;
    }
  }
  route.opaque = at[kNexthopId] != nullptr && !nexthop;
  return true;
}

// The rank ReadDefaultRoute gives a metric: /proc/net/route prints an IPv4
// metric as a signed number, which the parser reads as unsigned long.
unsigned long Rank(int family, uint32_t metric) {
  if (family == AF_INET6) return metric;
  return static_cast<unsigned long>(static_cast<long>(static_cast<int32_t>(metric)));
}

// Route types the kernel's tables leave out, or mark as rejecting.
bool Listed(int family, const RouteEntry& r) {
  if (family == AF_INET) {
    return r.type != RTN_BROADCAST && r.type != RTN_MULTICAST && r.type != RTN_UNREACHABLE &&
           r.type != RTN_PROHIBIT;
  }
  // IPv6 lines without a device have a field fewer and are not routes to the parser.
  return r.type != RTN_BLACKHOLE && r.type != RTN_UNREACHABLE && r.type != RTN_PROHIBIT &&
         r.type != RTN_THROW && r.oif != 0;
}


// What the view knows: what callers answer from.
struct ViewState {
  std::map<int, LinkEntry> links;
  std::vector<AddressEntry> addresses;
  std::vector<RouteEntry> routes[2];  // IPv4, IPv6 default routes
};

ViewAnswer AnswerLink(const ViewState& state, const std::string& name, LinkData* data) {
  for (const auto& [index, link] : state.links) {
    if (link.name != name &&
        std::find(link.altNames.begin(), link.altNames.end(), name) == link.altNames.end()) {
      continue;
    }
    if (data == nullptr) return ViewAnswer::kFound;
    LinkData d;
    d.flags = link.flags & 0xFFFF;  // what the ioctl's short holds
    d.type = link.type;
    // The ioctl answers the first address of the device whose label is the
    // name asked for, in the kernel's order, which a dump keeps.
    for (const AddressEntry& a : state.addresses) {
      if (a.index != index || a.label != name) continue;
      d.ip = a.ip;
      d.mask = a.mask;
      break;
    }
    *data = std::move(d);
    return ViewAnswer::kFound;
  }
  return ViewAnswer::kAbsent;
}

// 1 with `out` set, 0 when the answer must come from the kernel, -1 when
// the view is inconsistent.
int AnswerRoute(const ViewState& state, int family, DefaultRoute& out) {
  const std::vector<RouteEntry>& list = state.routes[family == AF_INET ? 0 : 1];
  const RouteEntry* best = nullptr;
  unsigned long bestRank = 0;
  for (const RouteEntry& r : list) {
    if (!Listed(family, r)) continue;
    if (r.opaque) return 0;
    const unsigned long rank = Rank(family, r.metric);
    if (best == nullptr || rank < bestRank) {
      best = &r;
      bestRank = rank;
    }
  }
  DefaultRoute route;
  if (best != nullptr) {
    route.found = true;
    route.metric = bestRank;
    route.gateway = best->gateway;
    if (best->oif == 0) {
      route.ifname = "*";  // as /proc/net/route names no device
    } else {
      auto it = state.links.find(best->oif);
      if (it == state.links.end()) return -1;
      route.ifname = it->second.name;
    }
  }
  out = std::move(route);
  return 1;
}

class View : public ProcessWatcher<View, ViewState> {
 public:
  // Nothing queued since the look: answered from the published view.
  bool FindDefaultRoute(int family, DefaultRoute& out) {
    if (family != AF_INET && family != AF_INET6) return false;
    if (!(UntrustedFeeds() & kNetworkFeed)) {
      if (const ViewState* state = Current()) {
        const int rc = AnswerRoute(*state, family, out);
        if (rc >= 0) return rc > 0;
      }
    }
    return Exclusive([&] {
      for (int round = 0; round < kMaxRounds; ++round) {
        if (!Refresh()) return false;
        const int rc = AnswerRoute(m_state, family, out);
        if (rc >= 0) return rc > 0;
        NeedAll();  // a route through a link the view lacks: the view is wrong
      }
      return false;
    });
  }

  ViewAnswer FindLink(const std::string& name, LinkData* data) {
    if (!(UntrustedFeeds() & kNetworkFeed)) {
      if (const ViewState* state = Current()) return AnswerLink(*state, name, data);
    }
    return Exclusive([&] { return Refresh() ? AnswerLink(m_state, name, data) : ViewAnswer::kNoView; });
  }

  NetlinkViewStats Stats() {
    return Exclusive([this] {
      NetlinkViewStats s = m_stats;
      s.active = m_fd.Valid();
      s.receives = m_receives.load();
      return s;
    });
  }

  void SetReceiveBuffer(int bytes) {
    Exclusive([&] {
      m_receiveBuffer = bytes;
      Close();
    });
  }

 private:
  friend class ProcessWatcher<View, ViewState>;
  // The child opens its own socket at its first answer.
  void ForgetInChild() { Close(); }


  void NeedAll() { std::fill(std::begin(m_need), std::end(m_need), true); }
  bool AnyNeed() const { return std::find(std::begin(m_need), std::end(m_need), true) != std::end(m_need); }

  void Close() {
    DrainSection section(kNetworkFeed);
    SetFeedDescriptor(kNetworkFeed, -1);
    m_fd.Reset();
    m_state = ViewState();
    NeedAll();
    m_changed = true;
    Publish(nullptr);
  }

  bool Open() {
    UniqueFd socketFd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
    const int fd = socketFd.Get();
    if (fd < 0) {
      Disable(__FILE_NAME__, __LINE__, "kernel network state is read directly: no rtnetlink socket", errno);
      return false;
    }
    const int size = m_receiveBuffer > 0 ? m_receiveBuffer : kReceiveBuffer;
    // Beyond the system's limit only with CAP_NET_ADMIN; else up to it.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    struct sockaddr_nl sa = {};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = kGroups;
    socklen_t len = sizeof sa;
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) != 0 ||
        getsockname(fd, reinterpret_cast<struct sockaddr*>(&sa), &len) != 0) {
      Disable(__FILE_NAME__, __LINE__,
              "kernel network state is read directly: cannot subscribe to rtnetlink notifications", errno);
      return false;
    }
    {
      DrainSection section(kNetworkFeed);
      m_fd = std::move(socketFd);
      SetFeedDescriptor(kNetworkFeed, m_fd.Get());
    }
    m_portid = sa.nl_pid;
    m_buffer.resize(kMessageRoom);
    NeedAll();
    return true;
  }

  // Brings the view up to date: every notification queued is applied, every
  // part that may be wrong is dumped again. False when there is no view.
  bool Refresh() {
    if (Disabled()) return false;
    if (!m_fd.Valid() && !Open()) return false;
    {
      DrainSection section(kNetworkFeed);
      for (int round = 0; round < kMaxRounds; ++round) {
        if (!Drain()) break;
        if (!AnyNeed()) {
          if (m_changed) {
            m_changed = false;
            Publish(std::make_shared<const ViewState>(m_state));
          }
          FeedDrained(kNetworkFeed);
          return true;
        }
        bool dumped = true;
        for (int part = 0; part < kParts && dumped; ++part) {
          if (m_need[part]) dumped = Dump(static_cast<Part>(part));
        }
        if (!dumped) break;
      }
    }
    // A failing socket, a dump cut short or a state that kept changing
    // through every round: read directly this time, start afresh next time.
    Close();
    return false;
  }

  // One receive; its length, 0 when nothing is queued, -1 on a failure
  // other than lost notifications (which mark the whole view).
  ssize_t Receive() {
    for (;;) {
      struct sockaddr_nl from = {};
      struct iovec iov = {m_buffer.data(), m_buffer.size()};
      struct msghdr msg = {};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof from;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      m_receives.fetch_add(1, std::memory_order_relaxed);
      ssize_t n = recvmsg(m_fd.Get(), &msg, MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        if (errno == EINTR) continue;
        if (errno == ENOBUFS) {
          ++m_stats.overruns;
          NeedAll();
          continue;
        }
        return -1;
      }
      if (msg.msg_flags & MSG_TRUNC) {
        NeedAll();
        continue;
      }
      if (from.nl_pid != 0 || n == 0) continue;  // only the kernel speaks for the kernel
      m_changed = true;
      return n;
    }
  }

  bool Drain() {
    for (;;) {
      ssize_t n = Receive();
      if (n <= 0) return n == 0;
      int len = static_cast<int>(n);
      for (auto* h = reinterpret_cast<const struct nlmsghdr*>(m_buffer.data()); mnl_nlmsg_ok(h, len);
           h = mnl_nlmsg_next(h, &len)) {
        Apply(h);
      }
      if (len != 0) NeedAll();  // a torn datagram
    }
  }

  bool Dump(Part part) {
    switch (part) {
      case kLinks: m_state.links.clear(); break;
      case kAddresses: m_state.addresses.clear(); break;
      case kRoutes4: m_state.routes[0].clear(); break;
      case kRoutes6: m_state.routes[1].clear(); break;
      default: return false;
    }
    // Notifications from now on may postdate what the dump shows: they are
    // kept aside and applied after it, in order, over the dumped state.
    m_need[part] = false;
    // Room for the largest of the three request headers: the length sent
    // never reaches past the record.
    struct {
      struct nlmsghdr h;
      union {
        struct ifinfomsg link;
        struct ifaddrmsg address;
        struct rtmsg route;
      } m;
    } req = {};
    req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.h.nlmsg_seq = ++m_seq;
    if (part == kLinks) {
      req.h.nlmsg_type = RTM_GETLINK;
      req.h.nlmsg_len = NLMSG_LENGTH(sizeof(struct ifinfomsg));
    } else if (part == kAddresses) {
      req.h.nlmsg_type = RTM_GETADDR;
      req.h.nlmsg_len = NLMSG_LENGTH(sizeof(struct ifaddrmsg));
      req.m.address.ifa_family = AF_INET;
    } else {
      req.h.nlmsg_type = RTM_GETROUTE;
      req.h.nlmsg_len = NLMSG_LENGTH(sizeof(struct rtmsg));
      req.m.route.rtm_family = part == kRoutes4 ? AF_INET : AF_INET6;
    }
    ++m_stats.dumps;
    if (send(m_fd.Get(), &req, req.h.nlmsg_len, 0) != static_cast<ssize_t>(req.h.nlmsg_len)) return false;

    m_later.clear();
    bool done = false;
    bool interrupted = false;
    while (!done) {
      ssize_t n = Receive();
      if (n < 0) return false;
      if (n == 0) {
        struct pollfd p = {m_fd.Get(), POLLIN, 0};
        if (poll(&p, 1, kDumpWaitMs) <= 0) return false;
        continue;
      }
      int len = static_cast<int>(n);
      for (auto* h = reinterpret_cast<const struct nlmsghdr*>(m_buffer.data()); mnl_nlmsg_ok(h, len);
           h = mnl_nlmsg_next(h, &len)) {
        if (h->nlmsg_pid != m_portid || h->nlmsg_seq != m_seq) {
          const char* p = reinterpret_cast<const char*>(h);
          m_later.emplace_back(p, p + h->nlmsg_len);
          continue;
        }
        if (h->nlmsg_flags & NLM_F_DUMP_INTR) interrupted = true;
        if (h->nlmsg_type == NLMSG_DONE) {
          done = true;
        } else if (h->nlmsg_type == NLMSG_ERROR) {
          return false;
        } else {
          ApplyDumped(part, h);
        }
      }
      if (len != 0) NeedAll();
    }
    for (const std::vector<char>& message : m_later) {
      Apply(reinterpret_cast<const struct nlmsghdr*>(message.data()));
    }
    m_later.clear();
    // The kernel saw its table change under the dump: it may lack entries.
    if (interrupted) m_need[part] = true;
    return true;
  }

  void ApplyDumped(Part part, const struct nlmsghdr* h) {
    if (part == kLinks && h->nlmsg_type == RTM_NEWLINK) {
      int index;
      LinkEntry link;
      if (ParseLink(h, index, link) && IsLinkFamily(h)) m_state.links[index] = std::move(link);
    } else if (part == kAddresses && h->nlmsg_type == RTM_NEWADDR) {
      int family;
      AddressEntry a;
      if (ParseAddress(h, family, a) && family == AF_INET) m_state.addresses.push_back(std::move(a));
    } else if ((part == kRoutes4 || part == kRoutes6) && h->nlmsg_type == RTM_NEWROUTE) {
      int family;
      bool isDefault;
      RouteEntry r;
      const int want = part == kRoutes4 ? AF_INET : AF_INET6;
      if (ParseRoute(h, family, isDefault, r) && family == want && isDefault && Kept(family, r)) {
        m_state.routes[part == kRoutes4 ? 0 : 1].push_back(std::move(r));
      }
    }
  }

  // Link messages of other families (bridge ports) describe something else.
  static bool IsLinkFamily(const struct nlmsghdr* h) {
    return static_cast<const struct ifinfomsg*>(NLMSG_DATA(h))->ifi_family == AF_UNSPEC;
  }

  // /proc/net/route shows the main table alone; /proc/net/ipv6_route all.
  static bool Kept(int family, const RouteEntry& r) {
    return family == AF_INET6 || r.table == RT_TABLE_MAIN;
  }

  void Apply(const struct nlmsghdr* h) {
    switch (h->nlmsg_type) {
      case RTM_NEWLINK:
      case RTM_DELLINK: ApplyLink(h); break;
      case RTM_NEWADDR:
      case RTM_DELADDR: ApplyAddress(h); break;
      case RTM_NEWROUTE:
      case RTM_DELROUTE: ApplyRoute(h); break;
      case NLMSG_NOOP:
      case NLMSG_ERROR:
      case NLMSG_DONE: break;  // answers to no request of ours
      default: NeedAll(); break;  // a message the view cannot place
    }
  }

  void ApplyLink(const struct nlmsghdr* h) {
    int index;
    LinkEntry link;
    if (!ParseLink(h, index, link)) return NeedAll();
    if (m_need[kLinks] || !IsLinkFamily(h)) return;
    auto it = m_state.links.find(index);
    // The kernel takes routes away without a word when their device goes
    // down or away.
    const bool down = it != m_state.links.end() && (it->second.flags & IFF_UP) && !(link.flags & IFF_UP);
    if (h->nlmsg_type == RTM_DELLINK || down) m_need[kRoutes4] = m_need[kRoutes6] = true;
    if (h->nlmsg_type == RTM_DELLINK) {
      if (it != m_state.links.end()) m_state.links.erase(it);
      m_state.addresses.erase(std::remove_if(m_state.addresses.begin(), m_state.addresses.end(),
                                       [index](const AddressEntry& a) { return a.index == index; }),
                        m_state.addresses.end());
    } else {
      m_state.links[index] = std::move(link);
    }
  }

  void ApplyAddress(const struct nlmsghdr* h) {
    int family;
    AddressEntry a;
    if (!ParseAddress(h, family, a)) return NeedAll();
    const bool removed = h->nlmsg_type == RTM_DELADDR;
    // Routes leave with the address they depend on, unannounced.
    if (removed) m_need[family == AF_INET6 ? kRoutes6 : kRoutes4] = true;
    if (family != AF_INET || m_need[kAddresses]) return;
    auto it = std::find_if(m_state.addresses.begin(), m_state.addresses.end(), [&a](const AddressEntry& o) {
      return o.index == a.index && o.local.s_addr == a.local.s_addr && o.prefix == a.prefix;
    });
    if (removed) {
      if (it != m_state.addresses.end()) m_state.addresses.erase(it);
    } else if (it != m_state.addresses.end() && it->secondary == a.secondary) {
      *it = std::move(a);  // a new label (rename) or lifetime, in its place
    } else {
      // A new address, or a promoted one: where the kernel put it in the
      // device's list is for a dump to tell.
      m_need[kAddresses] = true;
    }
  }

  void ApplyRoute(const struct nlmsghdr* h) {
    int family;
    bool isDefault;
    RouteEntry r;
    if (!ParseRoute(h, family, isDefault, r)) return NeedAll();
    if (family != AF_INET && family != AF_INET6) return;
    const Part part = family == AF_INET ? kRoutes4 : kRoutes6;
    if (m_need[part] || !isDefault || !Kept(family, r)) return;
    std::vector<RouteEntry>& list = m_state.routes[family == AF_INET ? 0 : 1];
    // Routes of equal metric are answered in the kernel's order, which only
    // a dump tells; an unambiguous change is applied in place.
    std::vector<size_t> same;
    for (size_t i = 0; i < list.size(); ++i) {
      if (list[i].metric == r.metric) same.push_back(i);
    }
    if (h->nlmsg_type == RTM_NEWROUTE) {
      if (same.empty()) {
        list.push_back(std::move(r));
      } else if (same.size() == 1 && list[same[0]] == r) {
        // already known (the dump showed it)
      } else if (same.size() == 1 && (h->nlmsg_flags & NLM_F_REPLACE) && !r.multipath &&
                 !list[same[0]].multipath && list[same[0]].table == r.table &&
                 list[same[0]].tos == r.tos) {
        list[same[0]] = std::move(r);
      } else {
        m_need[part] = true;
      }
      return;
    }
    std::vector<size_t> equal;
    bool multipath = false;
    for (size_t i : same) {
      if (list[i] == r) equal.push_back(i);
      multipath = multipath || list[i].multipath;
    }
    if (equal.size() == 1 && !multipath) {
      list.erase(list.begin() + static_cast<long>(equal[0]));
    } else if (!equal.empty() || multipath || r.multipath) {
      m_need[part] = true;  // one nexthop of several, or twins
    }
    // else: already gone (the dump did not show it)
  }

  UniqueFd m_fd;
  int m_receiveBuffer = 0;
  uint32_t m_portid = 0;
  uint32_t m_seq = 0;
  bool m_need[kParts] = {true, true, true, true};
  ViewState m_state;
  bool m_changed = false;  // received something since the last Publish
  std::vector<char> m_buffer;
  std::vector<std::vector<char>> m_later;
  NetlinkViewStats m_stats;
  std::atomic<unsigned long> m_receives{0};
};

}  // namespace

bool ViewDefaultRoute(int family, DefaultRoute& route) {
  return View::Instance().FindDefaultRoute(family, route);
}

ViewAnswer ViewLink(const std::string& name, LinkData* data) {
  return View::Instance().FindLink(name, data);
}

NetlinkViewStats GetNetlinkViewStats() { return View::Instance().Stats(); }

void SetNetlinkViewReceiveBuffer(int bytes) { View::Instance().SetReceiveBuffer(bytes); }

}  // namespace platform
}  // namespace quor
