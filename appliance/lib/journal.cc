#include "journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <json/writer.h>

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

void Journal(const char* call, const Json::Value& args, const Json::Value& result) {
  const char* path = std::getenv("QUOR_JOURNAL");
  if (path == nullptr || *path == '\0') return;
  const int savedErrno = errno;
  Json::Value line(Json::objectValue);
  line["call"] = call;
  line["args"] = args.isArray() ? args : Json::Value(Json::arrayValue);
  line["result"] = result;
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  std::string text = Json::writeString(builder, line) + "\n";
  // O_APPEND and one write per line keep lines of concurrent callers whole.
  const UniqueFd fd(open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (fd.Valid()) static_cast<void>(write(fd.Get(), text.data(), text.size()));
  errno = savedErrno;
}

}  // namespace platform
}  // namespace quor
