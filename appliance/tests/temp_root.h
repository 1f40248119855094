// A fresh appliance root per test (make-root.sh into a temporary folder
// under $TMPDIR), set as QUOR_ROOT for the test's life; removed on every
// path, a failing make-root.sh included.
#ifndef QUOR_APPLIANCE_TESTS_TEMP_ROOT_H
#define QUOR_APPLIANCE_TESTS_TEMP_ROOT_H

#include <string>
#include <vector>

namespace quor {
namespace test {

class TempRoot {
 public:
  TempRoot();
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::string& Path() const { return m_strPath; }
  /// The real path of an appliance path ("/etc/x" -> "$ROOT/etc/x").
  std::string operator()(const std::string& appliancePath) const { return m_strPath + appliancePath; }

 private:
  std::string m_strPath;
};

/// The whole file, or "<missing>" when it cannot be read.
std::string ReadFile(const std::string& path);
/// Writes the file (creating folders); aborts the test program on failure.
void WriteFile(const std::string& path, const std::string& content, bool executable = false);
/// Runs argv (no shell) and answers its exit status, or -1.
int Run(const std::string& program, const std::vector<std::string>& args);

}  // namespace test
}  // namespace quor

#endif  // QUOR_APPLIANCE_TESTS_TEMP_ROOT_H
