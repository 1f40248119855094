#include "journal_stream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net_text.h"

namespace quor {
namespace host {

bool JournalStreamNames(const char* value, dev_t dev, ino_t ino) {
  if (value == nullptr) return false;
  // "DEVICE:INODE", both decimal.
  const std::string_view text(value);
  const size_t colon = text.find(':');
  uint64_t d = 0;
  uint64_t i = 0;
  if (colon == std::string_view::npos || !ParseDecimal(text.substr(0, colon), UINT64_MAX, &d) ||
      !ParseDecimal(text.substr(colon + 1), UINT64_MAX, &i))
    return false;
  return d == static_cast<uint64_t>(dev) && i == static_cast<uint64_t>(ino);
}

bool StandardErrorIsJournal() {
  const char* value = std::getenv("JOURNAL_STREAM");
  if (value == nullptr) return false;
  struct stat st {};
  // A standard error redirected elsewhere keeps the variable it inherited
  // but names another file: only the very stream counts.
  if (fstat(STDERR_FILENO, &st) != 0) return false;
  return JournalStreamNames(value, st.st_dev, st.st_ino);
}

}  // namespace host
}  // namespace quor
