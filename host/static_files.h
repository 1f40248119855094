// The page files the host serves beside the API, from one folder.
#ifndef QUOR_HOST_STATIC_FILES_H
#define QUOR_HOST_STATIC_FILES_H

#include <cstdint>
#include <string>

#include "unique_fd.h"

namespace quor::host {

/// One file found under the web root, opened for reading.
struct WebFile {
  UniqueFd fd;
  uint64_t size = 0;
  std::string etag;          ///< quoted; changes with the file's inode, size and mtime
  const char* contentType = nullptr;
};

/// A folder of page files. Holds only its resolved path; every lookup
/// reads the folder afresh, so files replaced under a running host are
/// served as they are now.
class WebRoot {
 public:
  /// Takes `dir` as the root. False, with `*error`, when it is not a folder.
  bool Open(const std::string& dir, std::string* error);

  /// Opens the file for a decoded URL path: "/" is "/index.html", any other
  /// path names a regular file below the root. Refused (false): a path not
  /// starting with "/" or holding a NUL, an empty segment (so no folder is
  /// ever listed), a segment starting with "." (so "..", and hidden files),
  /// a path that resolves outside the root through a symbolic link, anything
  /// but a regular file.
  bool Find(const std::string& urlPath, WebFile* out) const;

 private:
  std::string root_;  // realpath of the folder, no trailing "/"
};

/// The Content-Type for a file name, by its extension; text types carry
/// "charset=utf-8"; unknown ones are "application/octet-stream".
const char* ContentTypeFor(const std::string& name);

/// True when an If-None-Match value (null when absent) lists `etag`, weak
/// or strong, or is "*".
bool EtagListed(const char* ifNoneMatch, const std::string& etag);

}  // namespace quor::host

#endif  // QUOR_HOST_STATIC_FILES_H
