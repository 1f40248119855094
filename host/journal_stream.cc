#include "journal_stream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace quor {
namespace host {

namespace {

// A decimal number up to `end`; false for anything else, overflow included.
bool ParseDecimal(const char* text, char end, const char** rest, unsigned long long* out) {
  if (*text < '0' || *text > '9') return false;
  char* stop = nullptr;
  errno = 0;
  *out = std::strtoull(text, &stop, 10);
  if (errno != 0 || *stop != end) return false;
  *rest = stop;
  return true;
}

}  // namespace

bool JournalStreamNames(const char* value, dev_t dev, ino_t ino) {
  if (value == nullptr) return false;
  unsigned long long d = 0;
  unsigned long long i = 0;
  const char* rest = nullptr;
  if (!ParseDecimal(value, ':', &rest, &d)) return false;
  if (!ParseDecimal(rest + 1, '\0', &rest, &i)) return false;
  return d == static_cast<unsigned long long>(dev) && i == static_cast<unsigned long long>(ino);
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
