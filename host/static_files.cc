#include "static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "net_text.h"

namespace quor::host {

namespace {

std::string HexText(uint64_t value) {
  char text[17];
  snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
  return text;
}

bool Resolve(const std::string& path, std::string* out) {
  std::unique_ptr<char, decltype(&free)> real(realpath(path.c_str(), nullptr), &free);
  if (!real) return false;
  *out = real.get();
  return true;
}

}  // namespace

bool WebRoot::Open(const std::string& dir, std::string* error) {
  struct stat st;
  std::string real;
  if (!Resolve(dir, &real) || stat(real.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *error = "web root " + dir + " is not a folder";
    return false;
  }
  root_ = real == "/" ? "" : real;
  return true;
}

bool WebRoot::Find(const std::string& urlPath, WebFile* out) const {
  if (urlPath.empty() || urlPath[0] != '/' || urlPath.find('\0') != std::string::npos) return false;
  const std::string relative = urlPath == "/" ? "index.html" : urlPath.substr(1);
  size_t start = 0;
  while (start <= relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    if (end == start || relative[start] == '.') return false;
    start = end + 1;
  }

  std::string real;
  if (!Resolve(root_ + "/" + relative, &real)) return false;
  if (real.compare(0, root_.size() + 1, root_ + "/") != 0) return false;
  // The resolved path has no symbolic link left; one put in its place since
  // is not followed.
  UniqueFd fd(open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
  if (!fd.Valid()) return false;
  struct stat st;
  if (fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  out->fd = std::move(fd);
  out->size = static_cast<uint64_t>(st.st_size);
  out->etag = "\"" + HexText(st.st_ino) + "-" + HexText(out->size) + "-" +
              HexText(static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000u +
                  static_cast<uint64_t>(st.st_mtim.tv_nsec)) +
              "\"";
  out->contentType = ContentTypeFor(real);
  return true;
}

const char* ContentTypeFor(const std::string& name) {
  static const struct {
    const char* extension;
    const char* type;
  } kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
  };
  const size_t slash = name.rfind('/');
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    const std::string extension = AsciiLower(name.substr(dot));
    for (const auto& entry : kTypes)
      if (extension == entry.extension) return entry.type;
  }
  return "application/octet-stream";
}

bool EtagListed(const char* ifNoneMatch, const std::string& etag) {
  if (!ifNoneMatch) return false;
  const std::string list = ifNoneMatch;
  size_t start = 0;
  while (start < list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    std::string item = list.substr(start, end - start);
    const size_t first = item.find_first_not_of(" \t");
    const size_t last = item.find_last_not_of(" \t");
    item = first == std::string::npos ? "" : item.substr(first, last - first + 1);
    if (item == "*") return true;
    if (item.compare(0, 2, "W/") == 0) item = item.substr(2);
    if (item == etag) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace quor::host
