// What the host does when code it runs calls exit() where it should not: a
// module's constructor while it loads, or a handler during `call`.
#ifndef QUOR_HOST_EXIT_GUARD_H
#define QUOR_HOST_EXIT_GUARD_H

#include <string>

namespace quor::host {

/// While a guard lives, exit() ends the process with status 2 (a host
/// error) after logging "`what` ended the process", whatever status was
/// given: a caller must never take a call that printed no answer for a
/// success. Guards nest; the innermost one speaks. For the thread that
/// loads modules and runs `call`; exit() from _exit() or a signal is not
/// seen.
class ExitGuard {
 public:
  explicit ExitGuard(std::string what);
  ~ExitGuard();
  ExitGuard(const ExitGuard&) = delete;
  ExitGuard& operator=(const ExitGuard&) = delete;

 private:
  std::string what_;
  const ExitGuard* outer_;
};

}  // namespace quor::host

#endif  // QUOR_HOST_EXIT_GUARD_H
