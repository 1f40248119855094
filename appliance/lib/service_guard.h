// The service-restart guard: an flock on $QUOR_ROOT/var/lock/quor/service-restart.lock.
//
// A holder (PreventServiceRestart) and a service restart (QLIBNetService)
// each take the lock exclusively; WaitServiceRestart takes it shared for a
// moment. So holders are serialised with each other and with restarts,
// across threads and processes, and a restart waits for a hold to end
// unless it comes from the holding thread itself.
#ifndef QUOR_APPLIANCE_SERVICE_GUARD_H
#define QUOR_APPLIANCE_SERVICE_GUARD_H

#include "files.h"

namespace quor {
namespace platform {

extern const char kServiceRestartLock[];  ///< "/var/lock/quor/service-restart.lock"

/// True when the calling thread holds the guard.
bool ThisThreadHoldsServiceGuard();

/// The guard for one service restart: taken exclusively unless this thread
/// already holds it; released when the object ends.
class ServiceRestartScope {
 public:
  ServiceRestartScope() = default;
  /// 0, or negative with the error state set.
  int Enter();

 private:
  FileLock m_lock;
};

}  // namespace platform
}  // namespace quor

#endif  // QUOR_APPLIANCE_SERVICE_GUARD_H
