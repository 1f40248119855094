// The event log: $QUOR_ROOT/var/log/quor/events.log, one line an event:
//   2025-01-31T12:00:00Z level=2 category=1 code=0x11801100 "old" "new" "" ""
// The texts are JSON string literals, so any byte is escaped and a line
// always stays one line.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>

#include <json/writer.h>

#include "error.h"
#include "files.h"
#include "journal.h"
#include "quor_net.h"
#include "root.h"
#include "unique_fd.h"

namespace {

const char kEventLog[] = "/var/log/quor/events.log";

std::string Quoted(const char* text) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, Json::Value(text != nullptr ? text : ""));
}

int Append(int level, int category, uint32_t code, const char* const texts[4]) {
  char head[128];
  time_t now = time(nullptr);
  struct tm utc;
  gmtime_r(&now, &utc);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  std::snprintf(head, sizeof head, "%s level=%d category=%d code=0x%08X", stamp, level, category,
                static_cast<unsigned>(code));
  std::string line = head;
  for (int i = 0; i < 4; ++i) line += " " + Quoted(texts[i]);
  line += "\n";
  const std::string path = quor::platform::RootPath(kEventLog);
  int rc = quor::platform::MakeDirs(quor::platform::DirName(path));
  if (rc < 0) return QUOR_FAIL_ERRNO(-rc, QLIBC_ERR_IO);
  const quor::UniqueFd fd(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!fd.Valid()) return QUOR_FAIL_ERRNO(errno, QLIBC_ERR_IO);
  // One write with O_APPEND: lines of concurrent writers never interleave.
  ssize_t n = write(fd.Get(), line.data(), line.size());
  if (n != static_cast<ssize_t>(line.size())) return QUOR_FAIL_ERRNO(n < 0 ? errno : EIO, QLIBC_ERR_IO);
  return 0;
}

}  // namespace

extern "C" int QUORLogSet1(int level, int category, uint32_t eventCode, const char* szArg1,
                           const char* szArg2, const char* szArg3, const char* szArg4) {
  const char* const texts[4] = {szArg1, szArg2, szArg3, szArg4};
  int rc = Append(level, category, eventCode, texts);
  quor::platform::JournalLine line("QUORLogSet1");
  line.Arg(level).Arg(category).Arg(eventCode);
  for (const char* t : texts) line.Arg(t);
  line.Write(rc);
  return rc;
}
