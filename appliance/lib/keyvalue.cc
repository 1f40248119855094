#include "keyvalue.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "error.h"
#include "file_cache.h"
#include "files.h"
#include "journal.h"
#include "qlibc.h"
#include "root.h"

namespace quor {
namespace platform {

// Compared with a caller's format, not used for printing; WriteKey puts the same line together by
// itself, so the two must change together.
const char kKeyValueFormat[] = "%s=\"%s\"\n";
const char kQuorInfoFile[] = "/etc/quorinfo.conf";

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '_' || c == '.' || c == '-';
}

// The key of a line, or "" when the line holds no key-value pair.
std::string KeyOf(std::string_view line) {
  std::string key, value;
  return ParseKeyValueLine(line, key, value) ? key : std::string();
}

}  // namespace

bool IsValidKey(std::string_view key) {
  if (key.empty() || key.size() > 128) return false;
  for (char c : key) {
    if (!IsKeyChar(c)) return false;
  }
  return true;
}

bool IsStorableValue(std::string_view value) {
  for (char c : value) {
    unsigned char u = static_cast<unsigned char>(c);
    // The unsigned copy lets bytes from 0x80 up, such as UTF-8 text, pass; as negative chars they
    // would fall below 0x20.
    if (u < 0x20 || u == 0x7F || c == '"' || c == '\\' || c == '$' || c == '`') return false;
  }
  return true;
}

bool ParseKeyValueView(std::string_view line, std::string_view& key, std::string_view& value) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  size_t i = 0;
  while (i < line.size() && IsBlank(line[i])) ++i;
  size_t keyStart = i;
  while (i < line.size() && IsKeyChar(line[i])) ++i;
  std::string_view k = line.substr(keyStart, i - keyStart);
  // No blank may stand before "=": `A =1` is refused, while `A= 1` gives " 1" with its blank kept.
  if (!IsValidKey(k) || i >= line.size() || line[i] != '=') return false;
  ++i;
  std::string_view v;
  if (i < line.size() && line[i] == '"') {
    // The first quote met closes the value, as there are no escapes: `A="b" c` fails in the loop
    // below because of the c.
    size_t close = line.find('"', i + 1);
    if (close == std::string_view::npos) return false;
    v = line.substr(i + 1, close - i - 1);
    for (size_t j = close + 1; j < line.size(); ++j) {
      if (!IsBlank(line[j])) return false;
    }
  } else {
    v = line.substr(i);
    while (!v.empty() && IsBlank(v.back())) v.remove_suffix(1);
  }
  key = k;
  value = v;
  return true;
}

bool ParseKeyValueLine(std::string_view line, std::string& key, std::string& value) {
  std::string_view k, v;
  if (!ParseKeyValueView(line, k, v)) return false;
  key.assign(k);
  value.assign(v);
  return true;
}

bool FindKey(std::string_view content, std::string_view key, std::string& value) {
  bool found = false;
  std::string_view last;
  ForEachLine(content, [&](std::string_view line, std::string_view) {
    std::string_view k, v;
    if (ParseKeyValueView(line, k, v) && k == key) {
      found = true;
      last = v;
    }
  });
  if (found) value.assign(last);
  return found;
}

namespace {

// The keys of one version of a file, the last line of each winning, as
// views into the text it keeps alive.
struct KeyIndex {
  std::shared_ptr<const std::string> content;
  std::vector<std::pair<std::string_view, std::string_view>> keys;
};

// The indexes of the versions this thread read last: while a file is kept
// in the cache every read returns the same text object, parsed once.
constexpr size_t kIndexSlots = 8;
thread_local KeyIndex tIndexes[kIndexSlots];
thread_local size_t tNextIndex = 0;

const KeyIndex& IndexOf(const std::shared_ptr<const std::string>& content) {
  for (const KeyIndex& index : tIndexes) {
    // Comparing pointers is enough: the slot owns its text, so no other text can take that address
    // meanwhile.
    if (index.content == content) return index;
  }
  // A miss reuses the slots in turn, 0 to 7 and then 0 again. The returned reference therefore
  // holds only until this thread's later misses come round to its slot.
  KeyIndex& index = tIndexes[tNextIndex];
  tNextIndex = (tNextIndex + 1) % kIndexSlots;
  index.content = content;
  index.keys.clear();
  ForEachLine(*content, [&](std::string_view line, std::string_view) {
    std::string_view k, v;
    if (!ParseKeyValueView(line, k, v)) return;
    for (auto& [key, value] : index.keys) {
      if (key == k) {
        // A repeated key keeps its place and takes the new value: A="1", B="2", A="3" leaves A
        // with 3 and B with 2.
        value = v;
        return;
      }
    }
    index.keys.emplace_back(k, v);
  });
  return index;
}

}  // namespace

bool FindKeyIn(const std::shared_ptr<const std::string>& content, std::string_view key,
               std::string& value) {
  for (const auto& [k, v] : IndexOf(content).keys) {
    if (k == key) {
      value.assign(v);
      return true;
    }
  }
  return false;
}

int ReadKeyFile(const std::string& path, const std::shared_ptr<const std::string>*& content) {
  int rc = ReadFileHandle(path, content);
  return rc < 0 ? QUOR_FAIL_ERRNO(-rc, QLIBC_ERR_IO) : 0;
}

int ReadKey(const std::string& path, const std::string& key, std::string& value) {
  const std::shared_ptr<const std::string>* content = nullptr;
  if (ReadKeyFile(path, content) < 0) return -1;
  return FindKeyIn(*content, key, value) ? 1 : 0;
}

int WriteKey(const std::string& path, const std::string& key, const std::string& value) {
  if (!IsValidKey(key)) return QUOR_FAIL(QLIBC_ERR_INVALID_ARG);
  if (!IsStorableValue(value)) return QUOR_FAIL(QLIBC_ERR_BAD_VALUE);
  FileRewrite rewrite;
  std::string content;
  int rc = rewrite.Begin(path);
  if (rc == 0) rc = rewrite.Read(content);
  if (rc == 0) {
    // KeyOf gives "" for a line without a pair, which cannot equal the checked, non-empty key, so
    // comments and blank lines are not matched. Key MODE and value on make the line MODE="on".
    rc = rewrite.Commit(ReplaceLines(
        content, [&key](std::string_view line) { return KeyOf(line) == key; },
        key + "=\"" + value + "\"\n"));
  }
  return rc < 0 ? QUOR_FAIL_ERRNO(-rc, QLIBC_ERR_IO) : 0;
}

}  // namespace platform
}  // namespace quor

extern "C" {

int QLIBCFileCheckKeyValue(const char* file, const char* key, const char* value, int mode) {
  int rc;
  std::string found;
  if (file == nullptr || key == nullptr || value == nullptr || (mode != 0 && mode != 1)) {
    rc = QUOR_FAIL(QLIBC_ERR_INVALID_ARG);
  } else {
    rc = quor::platform::ReadKey(quor::platform::RootPath(file), key, found);
    // A key that is missing and one with another value both end as 0; a read error stays negative.
    if (rc > 0) rc = found == value ? 1 : 0;
  }
  quor::platform::JournalLine("QLIBCFileCheckKeyValue").Arg(file).Arg(key).Arg(value).Arg(mode).Write(rc);
  return rc;
}

int QLIBCFileSetKeyValue(const char* file, const char* key, const char* value,
                         const char* format) {
  int rc;
  if (file == nullptr || key == nullptr || value == nullptr || format == nullptr) {
    rc = QUOR_FAIL(QLIBC_ERR_INVALID_ARG);
  } else if (std::strcmp(format, quor::platform::kKeyValueFormat) != 0) {
    // A caller's format never reaches printf: only the one line format is
    // understood, and the line is built from it by hand.
    rc = QUOR_FAIL(QLIBC_ERR_INVALID_ARG);
  } else {
    rc = quor::platform::WriteKey(quor::platform::RootPath(file), key, value);
  }
  quor::platform::JournalLine("QLIBCFileSetKeyValue").Arg(file).Arg(key).Arg(value).Arg(format).Write(rc);
  return rc;
}

}  // extern "C"
