#include "temp_root.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "temp_dir.h"

namespace quor {
namespace test {

TempRoot::TempRoot() : m_strPath(MakeTempDir("quor-root-")) {
  if (m_strPath.empty()) std::abort();
  if (Run(QUOR_MAKE_ROOT, {m_strPath}) != 0) {
    std::error_code ec;
    std::filesystem::remove_all(m_strPath, ec);
    std::abort();
  }
  setenv("QUOR_ROOT", m_strPath.c_str(), 1);
}

TempRoot::~TempRoot() {
  unsetenv("QUOR_ROOT");
  std::error_code ec;
  std::filesystem::remove_all(m_strPath, ec);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const std::string& path, const std::string& content, bool executable) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  if (!out) std::abort();
  if (executable) chmod(path.c_str(), 0755);
}

int Run(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> copy(args);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(program.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace test
}  // namespace quor
