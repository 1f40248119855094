// Named tokens for machines: one file each in a folder, read-only or
// read-write, revoked by removing the file. A file keeps the token's
// SHA-256, never the token, which is shown once when it is made.
#ifndef QUOR_HOST_TOKEN_STORE_H
#define QUOR_HOST_TOKEN_STORE_H

#include <sys/types.h>

#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "roles.h"
#include "unique_fd.h"

namespace quor::host {

struct NamedToken {
  std::string name;
  bool readWrite = false;
  std::string hash;  ///< SHA-256 of the token, lowercase hex
  time_t made = 0;   ///< the file's modification time
};

/// A token's role: a read-write one an administrator's, a read-only one a viewer's.
inline Role RoleOf(const NamedToken& token) { return token.readWrite ? Role::kAdministrator : Role::kViewer; }

/// 1 to 64 letters, digits, '.', '_' and '-', not beginning with '.'.
bool TokenNameValid(const std::string& name);

/// A token file's text: "scope=read-only" or "scope=read-write", and
/// "sha256=" with 64 lowercase hex digits, each on a line of its own, in
/// any order; lines beginning with '#' and empty ones are comments. False
/// for anything else.
bool ParseTokenText(const std::string& text, bool* readWrite, std::string* hash);

/// Makes the token NAME in `dir` (made mode 0700 when missing): a new
/// random token, its file mode 0600 written whole under a hidden name and
/// then linked into place, so that the host never reads half a file and a
/// token already there is never replaced. `*token` gets the token itself.
bool MakeNamedToken(const std::string& dir, const std::string& name, bool readWrite, std::string* token,
                    std::string* error);

/// The tokens of `dir` the host accepts, in name order: regular files with
/// a valid name, owned by `owner`, open to neither group nor others, whose
/// text parses. Each file refused adds a line to `*problems`; a missing
/// folder is no token and no problem, a folder that others may write
/// refuses every token in it.
std::vector<NamedToken> ReadTokenDir(const std::string& dir, uid_t owner, std::vector<std::string>* problems);

/// The tokens of a folder, kept current with inotify: a file made, changed
/// or removed, the folder itself made, replaced or removed. Thread-safe:
/// Match is called on every request, Refresh by one watching thread.
class TokenStore {
 public:
  /// `dir` need not exist yet.
  explicit TokenStore(std::string dir, uid_t owner);
  TokenStore(const TokenStore&) = delete;
  TokenStore& operator=(const TokenStore&) = delete;

  /// Starts watching and reads the folder. False with `*error` when
  /// inotify cannot be had.
  bool Start(std::string* error);

  /// A descriptor that is readable when the folder may have changed.
  int WatchFd() const { return inotify_.Get(); }

  /// After WatchFd was readable (or at any time): takes its events, and
  /// reads the folder again when there were any. Logs each token that
  /// came, changed or went (an audit line), and each file refused.
  void Refresh();

  /// The token `given` is, compared in constant time with every one.
  std::optional<NamedToken> Match(const std::string& given) const;

  const std::string& dir() const { return dir_; }

 private:
  void Watch();  // the folder, or its parent while it is missing
  void Load();

  const std::string dir_;
  const uid_t owner_;
  UniqueFd inotify_;
  std::vector<int> watches_;
  mutable std::mutex mutex_;
  std::shared_ptr<const std::vector<NamedToken>> tokens_;
};

}  // namespace quor::host

#endif  // QUOR_HOST_TOKEN_STORE_H
