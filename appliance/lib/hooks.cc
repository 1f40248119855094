// Change hooks: the executables of $QUOR_ROOT/usr/quor/hooks/NAME.d/, run in
// byte order of their names with the action value and the hook's words.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sstream>
#include <string>
#include <vector>

#include "error.h"
#include "exec.h"
#include "files.h"
#include "journal.h"
#include "quorwireless.h"
#include "root.h"

namespace quorwireless {
namespace hook {

namespace {

const char kHookRoot[] = "/usr/quor/hooks/";

// The hook programs of a folder, sorted; 0 or negative with the error set.
int ListHooks(const std::string& dir, std::vector<std::string>& programs) {
  std::vector<std::string> names;
  const int rc = quor::platform::ReadFolder(dir, names);
  if (rc == -ENOENT) return 0;  // no hooks registered
  if (rc < 0) return QUOR_FAIL_ERRNO(-rc, QLIBC_ERR_IO);
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    if (n[0] == '.') continue;
    const std::string path = dir + "/" + n;
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0) {
      programs.push_back(path);
    }
  }
  return 0;
}

}  // namespace

BaseHook::BaseHook(const std::string& name) : m_strName(name) {}

BaseHook::~BaseHook() = default;

int BaseHook::ExecHook(_tag_sdk_plugin_action_ action) {
  std::vector<std::string> args{std::to_string(static_cast<int>(action))};
  std::istringstream words(Argument());
  for (std::string w; words >> w;) args.push_back(w);
  std::vector<std::string> programs;
  int rc = ListHooks(quor::platform::RootPath(kHookRoot + m_strName + ".d"), programs);
  if (rc == 0) {
    for (const std::string& p : programs) {
      // Every hook runs; a failure is remembered (error state of the last).
      if (quor::platform::Spawn(p, args) < 0) rc = -1;
    }
  }
  quor::platform::JournalLine line("BaseHook::ExecHook");
  if (line.On()) {
    line.Arg(m_strName);
    for (const std::string& a : args) line.Arg(a);
    // Every program listed ran (none are listed when the folder cannot be read).
    Json::Value ran(Json::arrayValue);
    for (const std::string& p : programs) ran.append(p);
    line.Read("hooks", ran);
  }
  line.WriteRead(rc);
  return rc;
}

ArpIgnoreChangeHook::ArpIgnoreChangeHook(bool enable)
    : BaseHook("arp_ignore_change"), m_blEnable(enable) {}

ArpIgnoreChangeHook::~ArpIgnoreChangeHook() = default;

std::string ArpIgnoreChangeHook::Argument() const { return m_blEnable ? "yes" : "no"; }

}  // namespace hook
}  // namespace quorwireless
