/*
 * Makes, reads and matches named access tokens, each kept as a small file with a scope and a hash.
 * MakeNamedToken writes such a file and hands the secret to its caller; ReadTokenDir turns the
 * folder into a sorted list, parsing the files that pass its checks. TokenStore holds the latest
 * list behind a shared pointer: Load replaces it whole and audits the differences, while Match
 * works on the list it picked up under the lock. Start must come before Refresh, which needs the
 * inotify descriptor.
 */
#include "token_store.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "access_log.h"
#include "audit.h"
#include "token.h"

namespace quor::host {

namespace {

constexpr size_t kMaxTokenFile = 4096;

// Uppercase digits are refused: Match compares the hashes as text, and SecretHash writes
// lowercase.
bool IsHex64(const std::string& text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string ScopeName(bool readWrite) { return readWrite ? "read-write" : "read-only"; }

// The parent folder of `dir`, "." for a bare name.
std::string ParentOf(const std::string& dir) {
  // The search starts before the last character, so that a trailing slash is not taken for the
  // separator: "/a/b/" gives "/a", and "/tokens" gives "/".
  const size_t slash = dir.find_last_of('/', dir.size() > 1 ? dir.size() - 2 : 0);
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : dir.substr(0, slash);
}

// Reads a small file through `fd`; false past the bound or on an error.
bool ReadSmall(int fd, std::string* text) {
  // The extra byte tells a file of exactly 4096 bytes, which is accepted, from a longer one, and
  // leaves room at every read, so that 0 means the end.
  char buffer[kMaxTokenFile + 1];
  size_t used = 0;
  for (;;) {
    const ssize_t n = read(fd, buffer + used, sizeof buffer - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    used += static_cast<size_t>(n);
    if (used > kMaxTokenFile) return false;
  }
  text->assign(buffer, used);
  return true;
}

}  // namespace

// The name becomes a file name: without '/' it cannot lead out of the folder, and the leading '.'
// is kept for the hidden files of MakeNamedToken.
bool TokenNameValid(const std::string& name) {
  return !name.empty() && name.size() <= 64 && name[0] != '.' &&
         std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '_' || c == '-';
         });
}

bool ParseTokenText(const std::string& text, bool* readWrite, std::string* hash) {
  std::optional<bool> scope;
  std::string sha;
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find('\n', at), text.size());
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.empty() || line[0] == '#') continue;
    if (line == "scope=read-only" || line == "scope=read-write") {
      if (scope) return false;
      scope = line == "scope=read-write";
    } else if (line.compare(0, 7, "sha256=") == 0 && IsHex64(line.substr(7)) && sha.empty()) {
      sha = line.substr(7);
    } else {
      return false;
    }
  }
  if (!scope || sha.empty()) return false;
  *readWrite = *scope;
  *hash = sha;
  return true;
}

bool MakeNamedToken(const std::string& dir, const std::string& name, bool readWrite, std::string* token,
                    std::string* error) {
  if (!TokenNameValid(name)) {
    *error = "'" + name + "' is no token name: 1 to 64 letters, digits, '.', '_' and '-', not beginning with '.'";
    return false;
  }
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = "cannot make " + dir + ": " + std::strerror(errno);
    return false;
  }
  const std::string path = dir + "/" + name;
  // Gives an early answer before a secret is made; the link below is what keeps an existing file
  // from being replaced.
  if (access(path.c_str(), F_OK) == 0) {
    *error = "the token " + name + " is already there (" + path + "); remove the file first to make a new one";
    return false;
  }
  std::string made;
  if (!NewToken(&made, error)) return false;
  const std::string text = "# quor-webapi token " + name + ": its SHA-256, not the token itself\nscope=" +
                           ScopeName(readWrite) + "\nsha256=" + SecretHash(made) + "\n";
  const std::string hidden = dir + "/." + name + ".new";
  // A leftover of an interrupted run would make O_EXCL fail.
  unlink(hidden.c_str());
  UniqueFd fd(open(hidden.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  // fchmod sets the mode whatever the umask, and the text is flushed to disk before the final name
  // appears. The first failing step skips the rest, the link included.
  const bool ok = fd.Valid() && fchmod(fd.Get(), 0600) == 0 && WriteAll(fd.Get(), text) && fsync(fd.Get()) == 0 &&
                  fd.Close() == 0;
  // link() never replaces: a token made meanwhile under the same name stays.
  const bool linked = ok && link(hidden.c_str(), path.c_str()) == 0;
  // Kept before unlink, which may overwrite errno.
  const int saved = errno;
  unlink(hidden.c_str());
  if (!linked) {
    explicit_bzero(made.data(), made.size());
    *error = saved == EEXIST ? "the token " + name + " is already there (" + path + ")"
                             : "cannot write " + path + ": " + std::strerror(saved);
    return false;
  }
  *token = std::move(made);
  return true;
}

std::vector<NamedToken> ReadTokenDir(const std::string& dir, uid_t owner, std::vector<std::string>* problems) {
  std::vector<NamedToken> tokens;
  const UniqueFd folder(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.Valid()) {
    if (errno != ENOENT) problems->push_back("cannot read the token folder " + dir + ": " + std::strerror(errno));
    return tokens;
  }
  struct stat st;
  // Only write access counts here: 0755 passes and 0775 is refused, since whoever can write to the
  // folder can add or swap files.
  if (fstat(folder.Get(), &st) != 0 || st.st_uid != owner || (st.st_mode & (S_IWGRP | S_IWOTH))) {
    problems->push_back("the token folder " + dir + " is not this user's alone, so none of its tokens is "
                        "accepted: chown it to this user and chmod 700 " + dir);
    return tokens;
  }
  // A directory stream takes over the descriptor it is given, hence the duplicate: `folder` stays
  // open for openat.
  UniqueDir entries(fdopendir(dup(folder.Get())));
  if (!entries) {
    problems->push_back("cannot read the token folder " + dir + ": " + std::strerror(errno));
    return tokens;
  }
  while (const dirent* entry = readdir(entries.get())) {
    const std::string name = entry->d_name;
    if (name.empty() || name[0] == '.') continue;  // hidden: a token being made, or not a token
    const std::string path = dir + "/" + name;
    if (!TokenNameValid(name)) {
      problems->push_back("ignored " + path + ": not a token name");
      continue;
    }
    // Opened relative to the folder already checked, so that replacing the path meanwhile changes
    // nothing. O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps a FIFO without a writer
    // from blocking the open.
    const UniqueFd file(openat(folder.Get(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat fileStat;
    if (!file.Valid() || fstat(file.Get(), &fileStat) != 0 || !S_ISREG(fileStat.st_mode)) {
      problems->push_back("ignored " + path + ": not a regular file");
      continue;
    }
    // Stricter than for the folder: a single bit for group or others is enough, so 0600 passes and
    // 0640 does not.
    if (fileStat.st_uid != owner || (fileStat.st_mode & (S_IRWXG | S_IRWXO))) {
      problems->push_back("ignored " + path + ": open to others than its owner, or not this user's; chmod 600 " + path);
      continue;
    }
    NamedToken token;
    std::string text;
    if (!ReadSmall(file.Get(), &text) || !ParseTokenText(text, &token.readWrite, &token.hash)) {
      problems->push_back("ignored " + path + ": not a token file ('quor-webapi token new' makes them)");
      continue;
    }
    token.name = name;
    token.made = fileStat.st_mtime;
    tokens.push_back(std::move(token));
  }
  std::sort(tokens.begin(), tokens.end(), [](const NamedToken& a, const NamedToken& b) { return a.name < b.name; });
  return tokens;
}

TokenStore::TokenStore(std::string dir, uid_t owner)
    : dir_(std::move(dir)), owner_(owner), tokens_(std::make_shared<const std::vector<NamedToken>>()) {}

bool TokenStore::Start(std::string* error) {
  inotify_.Reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify_.Valid()) {
    *error = std::string("cannot watch the token folder: inotify: ") + std::strerror(errno);
    return false;
  }
  // Watched before it is read: a change during the reading leaves an event behind, which the next
  // Refresh picks up.
  Watch();
  Load();
  return true;
}

// A watch follows the directory it was set on, not the path, so all are dropped and set anew to
// reach a folder that was replaced.
void TokenStore::Watch() {
  for (int wd : watches_) inotify_rm_watch(inotify_.Get(), wd);
  watches_.clear();
  constexpr uint32_t kFolder = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ATTRIB |
                               IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
  // The parent too: the folder may be made, replaced or removed.
  for (const auto& [path, mask] : {std::pair<std::string, uint32_t>{dir_, kFolder},
                                   {ParentOf(dir_), IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ONLYDIR}}) {
    // Fails while the folder is missing, which leaves the parent's watch to report its making.
    const int wd = inotify_add_watch(inotify_.Get(), path.c_str(), mask);
    if (wd >= 0) watches_.push_back(wd);
  }
}

void TokenStore::Refresh() {
  bool changed = false;
  alignas(inotify_event) char buffer[4096];
  // Only whether something came matters, so the events are drained unparsed; the descriptor is
  // non-blocking, and an empty queue ends the loop.
  for (ssize_t n; (n = read(inotify_.Get(), buffer, sizeof buffer)) > 0;) changed = true;
  if (!changed) return;
  Watch();
  Load();
}

void TokenStore::Load() {
  std::vector<std::string> problems;
  auto fresh = std::make_shared<const std::vector<NamedToken>>(ReadTokenDir(dir_, owner_, &problems));
  std::shared_ptr<const std::vector<NamedToken>> old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    old = tokens_;
    tokens_ = fresh;
  }
  for (const std::string& problem : problems) LogHost(LOG_WARNING, "%s", problem.c_str());
  // Points into `old`, which keeps that list alive through the comparison. Names found again are
  // erased, so the revoked ones remain; on the first load `old` is empty and each token is audited
  // as added.
  std::map<std::string, const NamedToken*> was;
  for (const NamedToken& token : *old) was[token.name] = &token;
  for (const NamedToken& token : *fresh) {
    const auto found = was.find(token.name);
    if (found == was.end()) {
      Audit("token " + token.name + " added (" + ScopeName(token.readWrite) + ") in " + dir_);
    } else {
      if (found->second->hash != token.hash || found->second->readWrite != token.readWrite)
        Audit("token " + token.name + " changed (" + ScopeName(token.readWrite) + ") in " + dir_);
      was.erase(found);
    }
  }
  for (const auto& gone : was) Audit("token " + gone.first + " revoked: its file left " + dir_);
}

// Returns a copy, which outlives a reload of the list. Where two files hold the same hash, the
// first in name order decides the scope.
std::optional<NamedToken> TokenStore::Match(const std::string& given) const {
  std::shared_ptr<const std::vector<NamedToken>> tokens;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tokens = tokens_;
  }
  const std::string hash = SecretHash(given);
  std::optional<NamedToken> found;
  // Every one is compared, so that the time says nothing of which matched.
  for (const NamedToken& token : *tokens)
    if (TokenMatches(hash, token.hash) && !hash.empty() && !found) found = token;
  return found;
}

}  // namespace quor::host
