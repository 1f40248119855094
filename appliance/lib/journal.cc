#include "journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <json/writer.h>

#include "ignore_result.h"
#include "unique_fd.h"

namespace quor {
namespace platform {

Json::Value JText(const char* text) {
  return text != nullptr ? Json::Value(text) : Json::Value();
}

bool JournalOn() {
  const char* path = std::getenv("QUOR_JOURNAL");
  return path != nullptr && *path != '\0';
}

JournalLine::JournalLine(const char* call)
    : m_szCall(call), m_blOn(JournalOn()), m_jsonArgs(Json::arrayValue), m_jsonRead(Json::objectValue) {}

JournalLine& JournalLine::Arg(const char* text) {
  if (m_blOn) m_jsonArgs.append(JText(text));
  return *this;
}

void JournalLine::WriteRead(int rc) {
  if (!m_blOn) return;
  m_jsonRead["rc"] = rc;
  Write(m_jsonRead);
}

void JournalLine::Write(const Json::Value& result) {
  if (!m_blOn) return;
  const char* path = std::getenv("QUOR_JOURNAL");
  if (path == nullptr || *path == '\0') return;
  const int savedErrno = errno;
  Json::Value line(Json::objectValue);
  line["call"] = m_szCall;
  line["args"] = m_jsonArgs;
  line["result"] = result;
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  std::string text = Json::writeString(builder, line) + "\n";
  // O_APPEND and one write per line keep lines of concurrent callers whole.
  const UniqueFd fd(open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  // A line that cannot be written is skipped: the journal never changes an outcome.
  if (fd.Valid()) IgnoreResult(write(fd.Get(), text.data(), text.size()));
  errno = savedErrno;
}

}  // namespace platform
}  // namespace quor
