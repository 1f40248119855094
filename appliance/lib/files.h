// File primitives of the layer: whole-file reads, flock-based locks and
// the one way every kept file is rewritten (FileRewrite). Paths here are real paths (already under the root).
#ifndef QUOR_APPLIANCE_FILES_H
#define QUOR_APPLIANCE_FILES_H

#include <sys/types.h>

#include <cerrno>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "unique_fd.h"

namespace quor {
namespace platform {

/// What ReadWholeFile answers (negated) for a path that is no regular file.
constexpr int kNotRegularFile = ENOTSUP;

/// Reads the whole file into `content`. Only a regular file is read: a
/// FIFO, device, socket or folder in its place is refused at once
/// (-kNotRegularFile, with a log line naming it), never waited on. 0, or a
/// negative errno (content then untouched).
int ReadWholeFile(const std::string& path, std::string& content);

/// Creates `dir` and its missing parents (mode 0755). 0 or a negative errno.
int MakeDirs(const std::string& dir);

/// Calls `each(line, whole)` for every line of `content`, in order: `line`
/// without its "\n", `whole` with it. Text after the last "\n" is a line
/// (without one); an empty text has no line.
template <typename Fn>
void ForEachLine(std::string_view content, Fn each) {
  size_t pos = 0;
  while (pos < content.size()) {
    const size_t end = content.find('\n', pos);
    const size_t lineEnd = end == std::string_view::npos ? content.size() : end;
    const size_t next = end == std::string_view::npos ? content.size() : end + 1;
    each(content.substr(pos, lineEnd - pos), content.substr(pos, next - pos));
    pos = next;
  }
}

/// `content` with the lines `matches` selects (given without their line end)
/// replaced by `block`: the block stands where the first such line stood,
/// later ones are dropped, and it is appended after the last line when none
/// matches. Every other line stays byte for byte. An empty block removes the
/// selected lines.
std::string ReplaceLines(const std::string& content,
                         const std::function<bool(std::string_view)>& matches,
                         const std::string& block);

/// Sets `names` to the entries of folder `dir` but "." and "..", in the
/// folder's order. 0, or a negative errno (`names` then untouched): a folder
/// that cannot be read to its end is an error, never a shorter listing.
int ReadFolder(const std::string& dir, std::vector<std::string>& names);

/// The folder part of `path` ("." when it has none).
std::string DirName(const std::string& path);

/// An flock held for the object's life. The lock file is created when
/// missing; the lock is per open file description, so it
/// serialises threads of one process as well as processes.
class FileLock {
 public:
  FileLock() = default;
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  /// Takes the lock, waiting for it; with `makeDirs` the lock file's
  /// missing folders are created first. 0, or a negative errno.
  int Lock(const std::string& lockPath, bool exclusive, bool makeDirs = false);
  /// Releases the lock (also done by the destructor). Harmless when not held.
  void Unlock();
  bool Held() const { return m_fd.Valid(); }
  int Fd() const { return m_fd.Get(); }

 private:
  UniqueFd m_fd;
};

/// The lock file that serialises writers of `path`: ".NAME.lock" beside it
/// (a lock on the file itself would not survive the rename).
std::string LockPathFor(const std::string& path);

/// One rewrite of a file the layer keeps; every writer of every such file
/// goes through it (the stand-in programs through usr/quor/lib/rewrite.sh),
/// so one rule holds for all of them:
/// - from Begin to the object's end the writer holds the lock of the file's
///   writers (LockPathFor);
/// - it writes the new text to ".NAME.tmp" beside the file, fsyncs it and
///   renames it over the file, then fsyncs the folder, so that a reader or
///   a crash sees the old or the new file, never a mix;
/// - only that lock's holder writes the temporary, so one found under the
///   lock was left by a writer killed before its rename: Begin removes it.
class FileRewrite {
 public:
  FileRewrite() = default;
  FileRewrite(const FileRewrite&) = delete;
  FileRewrite& operator=(const FileRewrite&) = delete;

  /// Takes the lock of the writers of the real path `path` (waiting),
  /// creating the file's missing folders first when `makeDirs`, and removes
  /// a stale temporary. 0, or a negative errno.
  int Begin(const std::string& path, bool makeDirs = false);
  /// The file's text as it is now (ReadWholeFile); a missing file reads as
  /// "" and sets `*missing` when given. 0, or a negative errno.
  int Read(std::string& content, bool* missing = nullptr) const;
  /// Replaces the file by `content`. An existing file keeps its mode; a new
  /// one gets `mode`. 0, or a negative errno (the file then untouched, the
  /// temporary removed).
  int Commit(const std::string& content, mode_t mode = 0644);

 private:
  std::string m_path;
  FileLock m_lock;
};

}  // namespace platform
}  // namespace quor

#endif  // QUOR_APPLIANCE_FILES_H
