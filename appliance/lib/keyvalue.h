// Key-value configuration files: lines key="value", every other line kept.
#ifndef QUOR_APPLIANCE_KEYVALUE_H
#define QUOR_APPLIANCE_KEYVALUE_H

#include <memory>
#include <string>
#include <string_view>

namespace quor {
namespace platform {

/// The one line format QLIBCFileSetKeyValue accepts (key, then value).
extern const char kKeyValueFormat[];

/// Appliance path of the appliance's configuration (resolve with RootPath):
/// "/etc/quorinfo.conf".
extern const char kQuorInfoFile[];

/// Parses one line of a key-value file, without its line end (a trailing
/// "\r" is ignored). Accepted: optional blanks, a key (IsValidKey), "=",
/// then either a value between double quotes followed by nothing but
/// blanks, or a bare value up to the line end (trailing blanks dropped).
/// Comments ("#..."), blank lines and anything else answer false, with the
/// outputs untouched.
bool ParseKeyValueLine(std::string_view line, std::string& key, std::string& value);

/// ParseKeyValueLine without copies: `key` and `value` view into `line`.
bool ParseKeyValueView(std::string_view line, std::string_view& key, std::string_view& value);

/// The value of the last line of `key` in a key-value file's text. True
/// with `value` set when found; `value` is untouched otherwise.
bool FindKey(std::string_view content, std::string_view key, std::string& value);

/// FindKey in a text read through ReadKeyFile; the text's keys are parsed
/// once per thread while the same text object comes back from the cache.
bool FindKeyIn(const std::shared_ptr<const std::string>& content, std::string_view key,
               std::string& value);

/// The text of the key-value file at the real path `path` (ReadFileHandle:
/// valid until the thread's next read through the cache), for callers that
/// look up several keys in one version of the file. 0, or negative with the
/// error state set.
int ReadKeyFile(const std::string& path, const std::shared_ptr<const std::string>*& content);

/// A key is 1 to 128 ASCII letters, digits, '_', '.' or '-'.
bool IsValidKey(std::string_view key);

/// A value can be stored when it is literal text inside double quotes, also
/// for a POSIX shell that sources the file: no '"', '\\', '$' or '`', no
/// line end, no NUL or other control character (below 0x20, or 0x7F).
bool IsStorableValue(std::string_view value);

/// Looks `key` up in the file at the real path `path`; the last line of the
/// key wins, as when a shell sources the file. 1 with `value` set when
/// found, 0 when the file lacks the key, negative (error state set) when the
/// file cannot be read; `value` is untouched unless found.
int ReadKey(const std::string& path, const std::string& key, std::string& value);

/// Sets `key` to `value` in the file at the real path `path` under the
/// file's lock: the first line of the key is replaced, later lines of the
/// key are dropped, every other line stays byte for byte; a missing key is
/// appended, a missing file created (0644). Atomic (FileRewrite). 0, or
/// negative with the error state set and the file unchanged.
int WriteKey(const std::string& path, const std::string& key, const std::string& value);

}  // namespace platform
}  // namespace quor

#endif  // QUOR_APPLIANCE_KEYVALUE_H
