#include "file_cache.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <utility>
#include <vector>

#include "files.h"
#include "process_watcher.h"
#include "read_scope.h"
#include "unique_fd.h"

namespace quor {
namespace platform {

namespace {

// Bounds of what is kept: the layer reads a handful of small files.
constexpr size_t kMaxEntries = 64;
constexpr size_t kMaxFileSize = 64 * 1024;
// A folder: what happens to its entries, and to itself.
constexpr uint32_t kFolderEvents = IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                   IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                                   IN_DONT_FOLLOW;
// A folder above: moved, removed, replaced by a rename (which changes the
// replaced folder's link count: IN_ATTRIB), its permissions changed. Added
// to whatever else the folder is watched for; its entries' own changes
// (busy folders such as /tmp) are left out.
constexpr uint32_t kAboveEvents = IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                                  IN_DONT_FOLLOW | IN_MASK_ADD;
// The file itself, so that a write through another link is seen too.
constexpr uint32_t kFileEvents = IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW;

// What an entry depends on: an event on watch `wd` about `name` (a folder's
// entry on the path), or any event of `wd` when `name` is empty (the file
// itself), or an event about the watched object itself.
struct Dependency {
  int wd;
  std::string name;
};

struct Entry {
  std::vector<Dependency> deps;
  bool pending = true;  // being read; `stale` when an event came meanwhile
  bool stale = false;
  int rc = 0;           // 0, or -ENOENT kept for a missing file
  std::shared_ptr<const std::string> content;
};

struct Watch {
  int refs = 0;
  std::unordered_map<std::string, int> names;  // entry names that matter, counted
};

std::atomic<unsigned long> gHits{0};

// What readers answer from: the kept texts (and kept "no such file"s).
struct KeptFile {
  int rc = 0;
  std::shared_ptr<const std::string> content;
};
using Kept = std::unordered_map<std::string, KeptFile>;

// The text a read handed out that no published state holds: the caller's
// until the thread's next read.
thread_local std::shared_ptr<const std::string> tHanded;

// The folders from "/" down to the file's own, each with the name below it
// on the path; false for a path the cache does not keep (relative, or with
// "." or ".." in it, whose folders depend on more than the path).
bool Components(const std::string& path, std::vector<std::pair<std::string, std::string>>& out) {
  if (path.empty() || path[0] != '/') return false;
  std::string folder = "/";
  size_t pos = 1;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    const std::string name = path.substr(pos, end - pos);
    pos = end + 1;
    if (name.empty()) continue;
    if (name == "." || name == "..") return false;
    out.emplace_back(folder, name);
    folder += (folder == "/" ? "" : "/") + name;
  }
  return !out.empty() && path.back() != '/';
}

class Cache : public ProcessWatcher<Cache, Kept> {
 public:
  int Read(const std::string& path, const std::shared_ptr<const std::string>*& content) {
    // Nothing queued since the look: the published texts are current.
    if (!(UntrustedFeeds() & kFileFeed)) {
      if (const Kept* kept = Current()) {
        auto it = kept->find(path);
        if (it != kept->end()) {
          gHits.fetch_add(1, std::memory_order_relaxed);
          if (it->second.rc == 0) content = &it->second.content;
          return it->second.rc;
        }
      }
    }
    enum class Next { kAnswered, kReadAndKeep, kReadDirectly };
    int rc = 0;
    const Next next = Exclusive([&] {
      if (!Ready() || !DrainAll()) return Next::kReadDirectly;
      FeedDrained(kFileFeed);
      auto it = m_entries.find(path);
      if (it != m_entries.end() && !it->second.pending) {
        gHits.fetch_add(1, std::memory_order_relaxed);
        rc = it->second.rc;
        if (rc == 0) tHanded = it->second.content;
        return Next::kAnswered;
      }
      return it == m_entries.end() && Register(path) ? Next::kReadAndKeep : Next::kReadDirectly;
    });
    if (next == Next::kAnswered) {
      if (rc == 0) content = &tHanded;
      return rc;
    }
    if (next == Next::kReadAndKeep) rc = ReadAndKeep(path);
    else rc = ReadDirectly(path);
    if (rc == 0) content = &tHanded;
    return rc;
  }

 private:
  // No watch for this path: read it as it is now.
  static int ReadDirectly(const std::string& path) {
    auto text = std::make_shared<std::string>();
    const int rc = ReadWholeFile(path, *text);
    if (rc == 0) tHanded = std::move(text);
    return rc;
  }

  friend class ProcessWatcher<Cache, Kept>;
  // The child starts its own descriptor at its first read.
  void ForgetInChild() { Reset(); }

  void Reset() {
    DrainSection section(kFileFeed);
    SetFeedDescriptor(kFileFeed, -1);
    m_fd.Reset();
    m_entries.clear();
    m_watches.clear();
    Publish(nullptr);
  }

  bool Ready() {
    if (m_fd.Valid()) return true;
    if (Disabled()) return false;
    DrainSection section(kFileFeed);
    m_fd.Reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (m_fd.Valid()) {
      SetFeedDescriptor(kFileFeed, m_fd.Get());
      return true;
    }
    Disable(__FILE_NAME__, __LINE__, "configuration files are read directly: no inotify", errno);
    return false;
  }

  // Drain, then publish what readers answer from when it changed: within
  // the drain's section, so that no look trusts the queue it emptied
  // before the state that applied it is published.
  bool DrainAll() {
    DrainSection section(kFileFeed);
    const bool ok = Drain();
    PublishIfChanged();
    return ok;
  }

  void PublishIfChanged() {
    if (!m_changed) return;
    m_changed = false;
    auto kept = std::make_shared<Kept>();
    for (const auto& [path, entry] : m_entries) {
      if (!entry.pending) kept->emplace(path, KeptFile{entry.rc, entry.content});
    }
    Publish(std::move(kept));
  }

  // Applies every queued event. False (and the cache dropped) when the
  // descriptor fails.
  bool Drain() {
    alignas(struct inotify_event) char buf[16 * 1024];
    for (;;) {
      ssize_t n = read(m_fd.Get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        if (errno == EINTR) continue;
        Reset();
        return false;
      }
      for (ssize_t pos = 0; pos + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
        const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + pos);
        pos += static_cast<ssize_t>(sizeof *ev + ev->len);
        Apply(*ev);
      }
    }
  }

  void Apply(const struct inotify_event& ev) {
    if (ev.mask & IN_Q_OVERFLOW) {
      // Events were lost: nothing kept can be trusted.
      for (auto it = m_entries.begin(); it != m_entries.end();) it = Invalidate(it);
      return;
    }
    auto w = m_watches.find(ev.wd);
    if (w == m_watches.end()) return;
    const std::string name = ev.len > 0 ? std::string(ev.name) : std::string();
    if (!name.empty() && w->second.names.count(name) == 0) return;  // another entry of a folder
    if (ev.mask & IN_IGNORED) m_watches.erase(w);  // the kernel dropped the watch itself
    for (auto it = m_entries.begin(); it != m_entries.end();) {
      bool hit = false;
      for (const Dependency& d : it->second.deps) {
        hit = hit || (d.wd == ev.wd && (name.empty() || d.name == name));
      }
      it = hit ? Invalidate(it) : std::next(it);
    }
  }

  using Entries = std::unordered_map<std::string, Entry>;

  Entries::iterator Invalidate(Entries::iterator it) {
    if (it->second.pending) {
      it->second.stale = true;
      return std::next(it);
    }
    Release(it->second);
    m_changed = true;
    return m_entries.erase(it);
  }

  void Release(const Entry& e) {
    for (const Dependency& d : e.deps) {
      auto w = m_watches.find(d.wd);
      if (w == m_watches.end()) continue;
      if (!d.name.empty() && --w->second.names[d.name] == 0) w->second.names.erase(d.name);
      if (--w->second.refs == 0) {
        inotify_rm_watch(m_fd.Get(), d.wd);
        m_watches.erase(w);
      }
    }
  }

  bool AddWatch(const std::string& target, uint32_t mask, const std::string& name, Entry& e) {
    const int wd = inotify_add_watch(m_fd.Get(), target.c_str(), mask);
    if (wd < 0) return false;
    Watch& w = m_watches[wd];
    ++w.refs;
    if (!name.empty()) ++w.names[name];
    e.deps.push_back(Dependency{wd, name});
    return true;
  }

  // Watches what `path` reads, as a pending entry, before it is read: any
  // change from now on marks it. False when the path cannot be watched.
  bool Register(const std::string& path) {
    std::vector<std::pair<std::string, std::string>> parts;
    if (!Components(path, parts)) return false;
    if (m_entries.size() >= kMaxEntries) {
      auto victim = m_entries.begin();
      while (victim != m_entries.end() && victim->second.pending) ++victim;
      if (victim == m_entries.end()) return false;
      Release(victim->second);
      m_entries.erase(victim);
      m_changed = true;
    }
    Entry e;
    bool ok = true;
    // A folder that is a symbolic link, or missing, cannot be watched: its
    // target could change without an event here.
    for (size_t i = 0; i < parts.size(); ++i) {
      const bool own = i + 1 == parts.size();
      ok = ok && AddWatch(parts[i].first, own ? kFolderEvents : kAboveEvents, parts[i].second, e);
    }
    if (ok && !AddWatch(path, kFileEvents, "", e) && errno != ENOENT) ok = false;
    if (!ok) {
      Release(e);
      return false;
    }
    m_entries.emplace(path, std::move(e));
    return true;
  }

  // Reads the registered `path` and keeps what it read unless an event came
  // for it meanwhile.
  int ReadAndKeep(const std::string& path) {
    // Only regular files any user may read are kept, so the cache never
    // serves a process what its credentials of the moment would not let it
    // read; not a link, whose target could change without an event here.
    // (Whatever changes between this look and the read raises an event.)
    struct stat st;
    bool keep = lstat(path.c_str(), &st) == 0 ? S_ISREG(st.st_mode) && (st.st_mode & S_IROTH)
                                              : errno == ENOENT;
    auto text = std::make_shared<std::string>();
    const int rc = ReadWholeFile(path, *text);
    keep = keep && (rc == 0 || rc == -ENOENT) && text->size() <= kMaxFileSize;

    Exclusive([&] {
      auto it = m_entries.find(path);
      // The entry may have gone meanwhile (a fork, a failing descriptor).
      if (it == m_entries.end() || !it->second.pending) return;
      if (keep && m_fd.Valid()) {
        DrainAll();
        it = m_entries.find(path);
      }
      if (it == m_entries.end()) return;
      if (keep && !it->second.stale) {
        it->second.pending = false;
        it->second.rc = rc;
        if (rc == 0) it->second.content = text;
        m_changed = true;
      } else {
        Release(it->second);
        m_entries.erase(it);
      }
      PublishIfChanged();
    });
    if (rc == 0) tHanded = std::move(text);
    return rc;
  }

  UniqueFd m_fd;
  Entries m_entries;
  std::unordered_map<int, Watch> m_watches;
  bool m_changed = false;  // a kept entry came or went since the last Publish
};

}  // namespace

int ReadFileCached(const std::string& path, std::shared_ptr<const std::string>& content) {
  const std::shared_ptr<const std::string>* handle = nullptr;
  const int rc = Cache::Instance().Read(path, handle);
  if (rc == 0) content = *handle;
  return rc;
}

int ReadFileHandle(const std::string& path, const std::shared_ptr<const std::string>*& content) {
  return Cache::Instance().Read(path, content);
}

unsigned long FileCacheHits() { return gHits.load(std::memory_order_relaxed); }

}  // namespace platform
}  // namespace quor
