/*
 * Finds out whether an interface gets its IPv4 address by DHCP by walking the ifupdown
 * configuration from its top file. File reads a text and joins continued lines, Line interprets
 * each joined line, and Pattern and Directory turn an include into further File calls one level
 * deeper. They share the Reader's result flags and its set of visited paths, so the answer is
 * complete only when the outermost File returns.
 */
#include "ifupdown.h"

#include <dirent.h>
#include <glob.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <set>
#include <sstream>
#include <vector>

#include "error.h"
#include "file_cache.h"
#include "files.h"
#include "root.h"

namespace quor {
namespace platform {

namespace {

constexpr int kMaxDepth = 8;

struct Reader {
  explicit Reader(const std::string& name) : ifname(name) {}

  // Held by reference, so the string must outlive the Reader.
  const std::string& ifname;
  bool found = false;
  bool dhcp = false;
  std::set<std::string> seen;

  std::string Resolve(const std::string& path, const std::string& from) const {
    if (!path.empty() && path[0] == '/') return RootPath(path);
    const size_t slash = from.rfind('/');
    return (slash == std::string::npos ? std::string(".") : from.substr(0, slash)) + "/" + path;
  }

  // A missing file configures nothing, as for ifupdown.
  int File(const std::string& path, int depth) {
    // Depths 0 to 8 are read, 9 is not. The depth test comes first, so a path refused there stays
    // unmarked and can still be read through a shorter chain.
    if (depth > kMaxDepth || !seen.insert(path).second) return 0;
    std::shared_ptr<const std::string> text;
    const int rc = ReadFileCached(path, text);
    if (rc == -ENOENT) return 0;
    if (rc < 0) return QUOR_FAIL_ERRNO(-rc, QLIBC_ERR_IO);
    std::string logical;
    int status = 0;
    ForEachLine(*text, [&](std::string_view line, std::string_view) {
      if (status < 0) return;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!line.empty() && line.back() == '\\') {
        logical.append(line.substr(0, line.size() - 1)).append(" ");
        return;
      }
      logical.append(line);
      status = Line(logical, path, depth);
      logical.clear();
    });
    if (status == 0 && !logical.empty()) status = Line(logical, path, depth);
    return status;
  }

  int Line(const std::string& line, const std::string& path, int depth) {
    std::istringstream words(line);
    std::string word;
    if (!(words >> word) || word[0] == '#') return 0;
    if (word == "iface") {
      std::string name, family, method;
      if (words >> name >> family >> method && name == ifname && family == "inet") {
        found = true;
        // DHCP sticks: a static stanza after a dhcp one leaves it true.
        dhcp = dhcp || method == "dhcp";
      }
      return 0;
    }
    std::string arg;
    if (!(words >> arg)) return 0;
    if (word == "source") return Pattern(Resolve(arg, path), depth);
    if (word == "source-directory") return Directory(Resolve(arg, path), depth);
    return 0;
  }

  int Pattern(const std::string& pattern, int depth) {
    glob_t g{};
    const int rc = glob(pattern.c_str(), 0, nullptr, &g);
    std::vector<std::string> paths;
    // The paths are copied because globfree releases them; no match leaves the list empty.
    if (rc == 0) paths.assign(g.gl_pathv, g.gl_pathv + g.gl_pathc);
    globfree(&g);
    for (const std::string& p : paths) {
      if (File(p, depth + 1) < 0) return -1;
    }
    return 0;
  }

  int Directory(const std::string& dir, int depth) {
    std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
    if (!d) return 0;
    std::vector<std::string> names;
    while (const dirent* e = readdir(d.get())) {
      const std::string name = e->d_name;
      // No dot passes, which drops ".", ".." and names such as "eth0.bak".
      if (std::all_of(name.begin(), name.end(),
                      [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; })) {
        names.push_back(name);
      }
    }
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
      if (File(dir + "/" + n, depth + 1) < 0) return -1;
    }
    return 0;
  }
};

}  // namespace

int IfupdownInetDhcp(const std::string& ifname, bool* dhcp) {
  Reader reader(ifname);
  if (reader.File(RootPath("/etc/network/interfaces"), 0) < 0) return -1;
  // Without a matching stanza `*dhcp` keeps the caller's value.
  if (reader.found) *dhcp = reader.dhcp;
  return reader.found ? 1 : 0;
}

}  // namespace platform
}  // namespace quor
