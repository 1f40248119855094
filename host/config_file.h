// The host's configuration file: the options of its command line, one a
// line, for an administrator or a fleet tool to edit instead of the unit.
#ifndef QUOR_HOST_CONFIG_FILE_H
#define QUOR_HOST_CONFIG_FILE_H

#include <string>
#include <vector>

namespace quor::host {

/// One setting of the file: "name = value", or a bare "name" (a switch).
struct ConfigEntry {
  unsigned line = 0;
  std::string name;
  std::string value;
  bool hasValue = false;
};

/// Reads `text`: a setting a line, "#" starting a comment line, blank lines
/// skipped, blanks around the name and the value dropped, a value taken as
/// written to its line's end (no quotes, no escapes: a "#" in it is its
/// own). False, with `*problem` naming the line, on a line that is no
/// setting; `*entries` then holds what came before it.
bool ParseConfig(const std::string& text, std::vector<ConfigEntry>* entries, std::string* problem);

/// Reads the file at `path` whole into `*text`; false with `*problem` (the
/// path and the system's reason) when it cannot.
bool ReadConfigFile(const std::string& path, std::string* text, std::string* problem);

}  // namespace quor::host

#endif  // QUOR_HOST_CONFIG_FILE_H
