// The program runner: an argument vector, never a shell; no run outlives
// its program, its time limit or the process that started it.
#ifndef QUOR_APPLIANCE_EXEC_H
#define QUOR_APPLIANCE_EXEC_H

#include <string>
#include <vector>

namespace quor {
namespace platform {

/// Runs `program` with `args` (argv[0] is `program` itself) and waits.
/// `program` is a real path when it holds a slash, else a name sought on
/// PATH. The child gets /dev/null as standard input, one pipe as both its
/// standard output and its standard error, no other descriptor, a clear
/// signal mask and default signal actions, and the caller's environment.
/// The first kKeptOutput bytes of what it prints go on to the caller's
/// standard error as they come; the rest is read (the child never blocks
/// on it) and dropped, and one line logs how much. 0 when it exited with
/// status 0; negative with the error state set otherwise: INVALID_ARG for
/// an empty `program`, NOT_FOUND when the program does not exist, EXEC when
/// it could not start, exited with another status or died of a signal,
/// SYSTEM when the spawn could not be prepared or waiting failed.
/// The child leads a process group of its own, under a keeper process that
/// is the subreaper of the run: an executable of its own (program_keeper.h),
/// started with posix_spawn, so that it copies none of the caller's memory
/// and holds none of its descriptors but the run's pipes. The run ends when the child ends: what it
/// left running is killed (SIGKILL), its group and every descendant. A run
/// that passes the time limit (program_timeout of /etc/quorinfo.conf,
/// seconds) is ended the same way, logged, and fails with EXEC. When the
/// calling process ends, by any means, the keeper ends its run at once.
int Spawn(const std::string& program, const std::vector<std::string>& args);

/// The configuration key of the time limit, its default and its largest value.
constexpr const char kProgramTimeoutKey[] = "program_timeout";
constexpr int kDefaultProgramTimeout = 30;
constexpr int kMaxProgramTimeout = 3600;
/// Bytes of a run's output passed on to standard error.
constexpr unsigned long long kKeptOutput = 64 * 1024;

}  // namespace platform
}  // namespace quor

#endif  // QUOR_APPLIANCE_EXEC_H
