#include "journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <json/writer.h>

#include "ignore_result.h"
#include "read_scope.h"
#include "unique_fd.h"

namespace quor {
namespace platform {

Json::Value JText(const char* text) {
  return text != nullptr ? Json::Value(text) : Json::Value();
}

bool JournalOn() {
  const char* path = SettingValue(Setting::kJournal);
  return path != nullptr && *path != '\0';
}

JournalLine::JournalLine(const char* call)
    : m_call(call), m_on(JournalOn()), m_parts(m_on ? std::make_unique<Parts>() : nullptr) {}

JournalLine& JournalLine::Arg(const char* text) {
  if (m_on) m_parts->args.append(JText(text));
  return *this;
}

void JournalLine::WriteRead(int rc) {
  if (!m_on) return;
  m_parts->read["rc"] = rc;
  Write(m_parts->read);
}

void JournalLine::Write(const Json::Value& result) {
  if (!m_on) return;
  const char* path = SettingValue(Setting::kJournal);
  if (path == nullptr || *path == '\0') return;
  const int savedErrno = errno;
  Json::Value line(Json::objectValue);
  line["call"] = m_call;
  line["args"] = m_parts->args;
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
