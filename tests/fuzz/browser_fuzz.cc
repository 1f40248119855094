// The host's browser rules and page-file lookup, on client-chosen text.
//
// The input is split at its first two NUL bytes into a Host value, an Origin
// and a URL path. Checked on every input:
//  - WebRoot::Find opens only regular files inside the root, however the
//    path is written (a root holding a link out and a secret beside it);
//  - a Host with a control character, a space, "/", "@" or "\" is refused,
//    and a --server-name is accepted by its own name;
//  - a request without browser headers is never cross-site, a same-origin
//    one never, an Origin of another Host always;
//  - an ETag is listed by itself.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "browser_guard.h"
#include "static_files.h"
#include "temp_dir.h"

namespace {

void Require(bool holds, const char* what) {
  if (holds) return;
  fprintf(stderr, "browser_fuzz: %s\n", what);
  abort();
}

std::string top, root;

void MakeRoot() {
  top = quor::MakeTempDir("browser-fuzz-");
  Require(!top.empty(), "mkdtemp");
  root = top + "/web";
  Require(mkdir(root.c_str(), 0755) == 0 && mkdir((root + "/sub").c_str(), 0755) == 0, "mkdir");
  std::ofstream(root + "/index.html") << "page";
  std::ofstream(root + "/sub/a.js") << "js";
  std::ofstream(top + "/secret") << "secret";
  Require(symlink("../secret", (root + "/out").c_str()) == 0, "symlink");
  Require(symlink("sub", (root + "/in").c_str()) == 0, "symlink");
  std::atexit([] {
    const std::string command = "rm -rf '" + top + "'";
    if (std::system(command.c_str()) != 0) fprintf(stderr, "browser_fuzz: %s left behind\n", top.c_str());
  });
}

bool Plain(const std::string& host) {
  for (unsigned char c : host)
    if (c <= ' ' || c > '~' || c == '/' || c == '@' || c == '\\') return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static quor::host::WebRoot web;
  if (root.empty()) {
    MakeRoot();
    std::string error;
    Require(web.Open(root, &error), "open root");
  }
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> parts;
  size_t start = 0;
  for (int i = 0; i < 2; ++i) {
    const size_t nul = input.find('\0', start);
    if (nul == std::string::npos) break;
    parts.push_back(input.substr(start, nul - start));
    start = nul + 1;
  }
  parts.push_back(input.substr(start));
  while (parts.size() < 3) parts.emplace_back();
  const std::string& host = parts[0];
  const std::string& origin = parts[1];
  const std::string& path = parts[2];

  quor::host::WebFile file;
  if (web.Find(path, &file)) {
    char link[64], real[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", file.fd.Get());
    const ssize_t n = readlink(link, real, sizeof real - 1);
    Require(n > 0, "readlink");
    real[n] = '\0';
    Require(std::string(real).rfind(root + "/", 0) == 0, "opened a file outside the root");
    struct stat st;
    Require(fstat(file.fd.Get(), &st) == 0 && S_ISREG(st.st_mode), "opened something but a regular file");
    Require(file.contentType != nullptr && !file.etag.empty(), "file without type or tag");
    Require(quor::host::EtagListed(file.etag.c_str(), file.etag), "a file's tag is not listed by itself");
  }

  // Texts with a NUL inside cannot arrive as C strings.
  const bool plain = Plain(host);
  if (!host.empty()) {
    const bool allowed = quor::host::HostAllowed(host.c_str(), nullptr, 0, {});
    if (!plain) Require(!allowed, "a Host with a forbidden character passed");
    if (plain && host.find(':') == std::string::npos && host.find('[') == std::string::npos &&
        host.find_first_not_of('.') != std::string::npos)
      Require(quor::host::HostAllowed(host.c_str(), nullptr, 0, {host}), "a server name refused by itself");
  }
  Require(!quor::host::IsCrossSite(nullptr, nullptr, host.c_str()), "no headers, yet cross-site");
  Require(!quor::host::IsCrossSite("same-origin", ("http://" + host).c_str(), host.c_str()),
          "its own origin is cross-site");
  if (!origin.empty() && origin != "http://" + host && origin + ":80" != "http://" + host &&
      origin != "http://" + host + ":80") {
    // Letter case aside, another origin is another site.
    std::string a = origin, b = "http://" + host;
    for (auto* s : {&a, &b})
      for (char& c : *s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (a != b && a + ":80" != b && a != b + ":80")
      Require(quor::host::IsCrossSite(nullptr, origin.c_str(), host.c_str()), "another origin passed");
  }
  return 0;
}
