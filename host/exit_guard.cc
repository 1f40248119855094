#include "exit_guard.h"

#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <utility>

#include "access_log.h"
#include "host_code.h"

namespace quor::host {

namespace {

std::atomic<const ExitGuard*> gInnermost{nullptr};
std::atomic<const std::string*> gWhat{nullptr};

// Registered before any module is loaded, so it runs after the handlers a
// module registers itself.
void OnExit() {
  const std::string* what = gWhat.load();
  if (what == nullptr) return;
  syslog(LOG_ERR, "%s ended the process", what->c_str());
  FlushStandardError();  // _exit skips the handler that would
  _exit(kExitHostError);
}

}  // namespace

ExitGuard::ExitGuard(std::string what) : what_(std::move(what)), outer_(gInnermost.load()) {
  static const bool registered = std::atexit(&OnExit) == 0;
  static_cast<void>(registered);
  gInnermost = this;
  gWhat = &what_;
}

ExitGuard::~ExitGuard() {
  gInnermost = outer_;
  gWhat = outer_ != nullptr ? &outer_->what_ : nullptr;
}

}  // namespace quor::host
