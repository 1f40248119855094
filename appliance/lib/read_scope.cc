#include "read_scope.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "qlibc.h"
#include "unique_fd.h"

namespace quor {
namespace platform {

namespace {

constexpr int kFeeds = 2;
constexpr unsigned kAllFeeds = kFileFeed | kNetworkFeed;
constexpr uint32_t kHostnameTag = 1u << 8;  // epoll data of the host-name file

// Per feed: drains begun and ended (a look between unequal counts, or one
// that saw the count move, trusts nothing of the feed), and the descriptor.
struct FeedState {
  std::atomic<uint64_t> begun{0};
  std::atomic<uint64_t> ended{0};
  std::atomic<int> fd{-1};
};
FeedState gFeeds[kFeeds];
// Bumped whenever a feed's descriptor changes: threads then register anew.
std::atomic<uint64_t> gDescriptors{1};

int IndexOf(Feed feed) { return feed == kFileFeed ? 0 : 1; }

struct ThreadLook {
  int depth = 0;          // read scopes open
  bool looked = false;    // the open scope has looked
  unsigned untrusted = kAllFeeds;
  UniqueFd epoll;
  UniqueFd hostnameFile;  // its poll reports every change of the host name
  uint64_t registered = 0;
  bool hostnameKnown = false;
  std::string hostname;
  unsigned long looks = 0;
  bool settingsRead[2] = {false, false};  // within the open scope
  const char* settings[2] = {nullptr, nullptr};

  // A scope begins or ends: what it read is forgotten.
  void NewScope() {
    looked = false;
    settingsRead[0] = settingsRead[1] = false;
  }

  void Forget() {
    epoll.Reset();
    hostnameFile.Reset();
    registered = 0;
    looked = false;
    hostnameKnown = false;
  }
};

thread_local ThreadLook tLook;

// A forked child shares the parent's epoll set and host-name file (their
// reports would go to whichever process asks first): it makes its own.
void ForgetInChild() { tLook.Forget(); }
[[maybe_unused]] const int gAtFork = pthread_atfork(nullptr, nullptr, &ForgetInChild);

bool Open(ThreadLook& t) {
  t.epoll.Reset(epoll_create1(EPOLL_CLOEXEC));
  if (!t.epoll.Valid()) return false;
  // Where the file cannot be had (no /proc), the name is read every time.
  t.hostnameFile.Reset(open("/proc/sys/kernel/hostname", O_RDONLY | O_CLOEXEC));
  if (t.hostnameFile.Valid()) {
    struct epoll_event ev = {};
    ev.events = EPOLLPRI;  // the file always reads as readable; a change adds PRI and ERR
    ev.data.u32 = kHostnameTag;
    if (epoll_ctl(t.epoll.Get(), EPOLL_CTL_ADD, t.hostnameFile.Get(), &ev) != 0) t.hostnameFile.Reset();
  }
  t.hostnameKnown = false;
  return true;
}

// One epoll wait: the feeds that are not quiet.
unsigned Look(ThreadLook& t) {
  ++t.looks;
  if (!t.epoll.Valid() && !Open(t)) {
    t.hostnameKnown = false;
    return kAllFeeds;
  }
  const uint64_t descriptors = gDescriptors.load();
  if (descriptors != t.registered) {
    for (int i = 0; i < kFeeds; ++i) {
      const int fd = gFeeds[i].fd.load();
      if (fd < 0) continue;
      struct epoll_event ev = {};
      ev.events = EPOLLIN;
      ev.data.u32 = i == 0 ? kFileFeed : kNetworkFeed;
      if (epoll_ctl(t.epoll.Get(), EPOLL_CTL_ADD, fd, &ev) != 0 && errno != EEXIST) return kAllFeeds;
    }
    t.registered = descriptors;
  }
  uint64_t ended[kFeeds], begun[kFeeds];
  for (int i = 0; i < kFeeds; ++i) {
    ended[i] = gFeeds[i].ended.load();
    begun[i] = gFeeds[i].begun.load();
  }
  struct epoll_event events[kFeeds + 1];
  const int n = epoll_wait(t.epoll.Get(), events, kFeeds + 1, 0);
  if (n < 0) {
    t.hostnameKnown = false;
    return kAllFeeds;
  }
  unsigned untrusted = 0;
  for (int i = 0; i < n; ++i) {
    if (events[i].data.u32 == kHostnameTag) {
      t.hostnameKnown = false;
    } else {
      untrusted |= events[i].data.u32;
    }
  }
  for (int i = 0; i < kFeeds; ++i) {
    if (begun[i] != ended[i] || gFeeds[i].begun.load() != begun[i]) untrusted |= i == 0 ? kFileFeed : kNetworkFeed;
  }
  // A descriptor replaced after the registration above was not covered.
  if (gDescriptors.load() != descriptors) untrusted = kAllFeeds;
  return untrusted;
}

ThreadLook& Looked() {
  ThreadLook& t = tLook;
  if (t.depth == 0 || !t.looked) {
    t.untrusted = Look(t);
    t.looked = t.depth > 0;
  }
  return t;
}

}  // namespace

unsigned UntrustedFeeds() { return Looked().untrusted; }

void FeedDrained(Feed feed) { tLook.untrusted &= ~static_cast<unsigned>(feed); }

void ReadScopeWrote() { tLook.looked = false; }

DrainSection::DrainSection(Feed feed) : m_index(IndexOf(feed)) { gFeeds[m_index].begun.fetch_add(1); }

DrainSection::~DrainSection() { gFeeds[m_index].ended.fetch_add(1); }

void SetFeedDescriptor(Feed feed, int fd) {
  gFeeds[IndexOf(feed)].fd.store(fd);
  gDescriptors.fetch_add(1);
}

int KernelHostname(std::string& name) {
  ThreadLook& t = Looked();
  if (!t.hostnameKnown) {
    char buf[HOST_NAME_MAX + 2] = {};
    if (gethostname(buf, sizeof buf - 1) < 0) return -errno;
    t.hostname = buf;
    // Known from now on only where a change would be reported.
    t.hostnameKnown = t.hostnameFile.Valid();
  }
  name = t.hostname;
  return 0;
}

const char* SettingValue(Setting setting) {
  static const char* const kNames[] = {"QUOR_ROOT", "QUOR_JOURNAL"};
  const int i = setting == Setting::kRoot ? 0 : 1;
  ThreadLook& t = tLook;
  if (t.depth == 0) return std::getenv(kNames[i]);
  if (!t.settingsRead[i]) {
    t.settings[i] = std::getenv(kNames[i]);
    t.settingsRead[i] = true;
  }
  return t.settings[i];
}

unsigned long ReadScopeLooks() { return tLook.looks; }

}  // namespace platform
}  // namespace quor

extern "C" {

void QLIBCReadScopeBegin(void) {
  quor::platform::ThreadLook& t = quor::platform::tLook;
  if (t.depth++ == 0) t.NewScope();
}

void QLIBCReadScopeEnd(void) {
  quor::platform::ThreadLook& t = quor::platform::tLook;
  if (t.depth > 0 && --t.depth == 0) t.NewScope();
}

}  // extern "C"
