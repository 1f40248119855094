#include "exec.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "error.h"
#include "journal.h"
#include "qlibc.h"
#include "root.h"

extern char** environ;

namespace quor {
namespace platform {

namespace {

// posix_spawn's two attribute records, released on every path.
class SpawnSetup {
 public:
  SpawnSetup() {
    m_okActions = posix_spawn_file_actions_init(&m_actions) == 0;
    m_okAttr = posix_spawnattr_init(&m_attr) == 0;
  }
  ~SpawnSetup() {
    if (m_okActions) posix_spawn_file_actions_destroy(&m_actions);
    if (m_okAttr) posix_spawnattr_destroy(&m_attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  bool Prepare() {
    if (!m_okActions || !m_okAttr) return false;
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // Only 0, 1 and 2 pass to the child, whatever the caller left without
    // close-on-exec. What a program prints is diagnostics, never an answer:
    // its standard output joins the caller's standard error, so that it
    // cannot mix with what the caller itself writes to standard output.
    return posix_spawn_file_actions_addopen(&m_actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
           posix_spawn_file_actions_adddup2(&m_actions, 2, 1) == 0 &&
           posix_spawn_file_actions_addclosefrom_np(&m_actions, 3) == 0 &&
           posix_spawnattr_setsigmask(&m_attr, &none) == 0 &&
           posix_spawnattr_setsigdefault(&m_attr, &all) == 0 &&
           posix_spawnattr_setflags(&m_attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
  }
  const posix_spawn_file_actions_t* Actions() const { return &m_actions; }
  const posix_spawnattr_t* Attr() const { return &m_attr; }

 private:
  posix_spawn_file_actions_t m_actions;
  posix_spawnattr_t m_attr;
  bool m_okActions = false;
  bool m_okAttr = false;
};

}  // namespace

int Spawn(const std::string& program, const std::vector<std::string>& args) {
  if (program.empty()) return QUOR_FAIL(QLIBC_ERR_INVALID_ARG);
  SpawnSetup setup;
  if (!setup.Prepare()) return QUOR_FAIL(QLIBC_ERR_SYSTEM);
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const bool onPath = program.find('/') == std::string::npos;
  int rc = onPath ? posix_spawnp(&pid, program.c_str(), setup.Actions(), setup.Attr(),
                                 argv.data(), environ)
                  : posix_spawn(&pid, program.c_str(), setup.Actions(), setup.Attr(),
                                argv.data(), environ);
  if (rc != 0) return QUOR_FAIL(rc == ENOENT ? QLIBC_ERR_NOT_FOUND : QLIBC_ERR_EXEC);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return QUOR_FAIL(QLIBC_ERR_SYSTEM);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return 0;
  return QUOR_FAIL(QLIBC_ERR_EXEC);
}

}  // namespace platform
}  // namespace quor

extern "C" int QLIBCExec(const char* program, const char* arg1, const char* arg2,
                         const char* arg3, const char* arg4) {
  int rc;
  quor::platform::JournalLine line("QLIBCExec");
  line.Arg(program);
  if (program == nullptr || *program == '\0') {
    rc = QUOR_FAIL(QLIBC_ERR_INVALID_ARG);
  } else {
    std::vector<std::string> args;
    for (const char* a : {arg1, arg2, arg3, arg4}) {
      if (a == nullptr) break;
      args.emplace_back(a);
      line.Arg(a);
    }
    // An absolute appliance program lives under the root; "./x" stays as
    // given and a bare name is sought on PATH.
    rc = quor::platform::Spawn(quor::platform::RootPath(program), args);
  }
  line.Write(rc);
  return rc;
}
