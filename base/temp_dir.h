// Temporary files and folders under $TMPDIR (/tmp when it is unset or
// empty), for the tests and tools that make them.
#ifndef QUOR_BASE_TEMP_DIR_H
#define QUOR_BASE_TEMP_DIR_H

#include <stdlib.h>

#include <string>

namespace quor {

/// "$TMPDIR/" + `prefix` + "XXXXXX", the template mkdtemp and mkstemp fill.
inline std::string TempTemplate(const std::string& prefix) {
  const char* dir = getenv("TMPDIR");
  return std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/" + prefix + "XXXXXX";
}

/// A new folder only its owner may enter; "" (errno set) on failure.
inline std::string MakeTempDir(const std::string& prefix) {
  std::string path = TempTemplate(prefix);
  return mkdtemp(path.data()) != nullptr ? path : std::string();
}

/// A new empty file opened for reading and writing: its descriptor, with
/// its path in `*path`; -1 (errno set) on failure.
inline int MakeTempFile(const std::string& prefix, std::string* path) {
  *path = TempTemplate(prefix);
  return mkstemp(path->data());
}

}  // namespace quor

#endif  // QUOR_BASE_TEMP_DIR_H
