#include "descriptors.h"

#include <dirent.h>
#include <sched.h>
#include <syslog.h>

#include <algorithm>
#include <thread>

#include "unique_fd.h"

namespace quor::host {

namespace {

// What handlers open besides the connections: a program run holds five
// descriptors at its start (its output and result pipes, the pidfd), each
// handler thread may be in one, and a module opens a file or two.
constexpr size_t kOneProgramRun = 5;
constexpr size_t kModuleFiles = 16;
constexpr size_t kAcceptorDescriptors = 4;  // its epoll, wake-up pipe and reserve

size_t LoopDescriptors(size_t listeners, size_t loops) { return listeners * (4 * loops + 3); }

// Descriptors open in this process now.
size_t OpenDescriptors() {
  size_t open = 0;
  if (const UniqueDir dir{opendir("/proc/self/fd")}) {
    while (const dirent* entry = readdir(dir.get()))
      if (entry->d_name[0] != '.') ++open;
    --open;  // the listing's own
  }
  return open;
}

// Event loops per listener by default: the parsing and writing of every
// connection's bytes is theirs, and the quick calls, so one per CPU the host
// may run on.
unsigned DefaultEventLoops() {
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 0)
    return static_cast<unsigned>(CPU_COUNT(&cpus));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

DescriptorFit FitDescriptors(size_t listeners, unsigned perListener, unsigned loops, unsigned threads, size_t open,
                             rlim_t limit) {
  DescriptorFit fit{perListener, loops, 0};
  const auto own = [&](size_t n) { return open + LoopDescriptors(listeners, n) + kAcceptorDescriptors; };
  const size_t handlers = kModuleFiles + size_t{threads} * kOneProgramRun;
  // A connection the host cut keeps its descriptor until the layer closes
  // it, which under a flood of new connections takes a while: a quarter
  // more for those.
  fit.wanted = listeners * (size_t{perListener} + perListener / 4) + own(loops) + handlers;
  if (limit == RLIM_INFINITY || listeners == 0 || limit >= fit.wanted) return fit;
  // One loop serves; connections without a descriptor do not.
  const size_t share = limit / 4;
  if (LoopDescriptors(listeners, loops) > share) {
    const size_t fixed = LoopDescriptors(listeners, 0);
    fit.loops = static_cast<unsigned>(std::max<size_t>(1, share > fixed ? (share - fixed) / (4 * listeners) : 0));
  }
  const size_t needed = own(fit.loops);
  const size_t room = limit > needed + handlers ? (limit - needed - handlers) * 4 / 5 / listeners : 0;
  const size_t floor = limit > needed + kOneProgramRun ? (limit - needed - kOneProgramRun) / listeners : 0;
  const size_t places = std::max({room, std::min<size_t>(kFloorConnections, floor), size_t{1}});
  fit.perListener = static_cast<unsigned>(std::min<size_t>(perListener, places));
  return fit;
}

DescriptorFit FitDescriptorLimit(size_t listeners, unsigned perListener, unsigned loops, unsigned threads,
                                 std::string* line) {
  const size_t open = OpenDescriptors();
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return {perListener, loops, 0};
  const DescriptorFit wanted = FitDescriptors(listeners, perListener, loops, threads, open, RLIM_INFINITY);
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted.wanted) {
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted.wanted : std::min<rlim_t>(limit.rlim_max, wanted.wanted);
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  const DescriptorFit fit = FitDescriptors(listeners, perListener, loops, threads, open, limit.rlim_cur);
  line->clear();
  if (fit.perListener < perListener || fit.loops < loops) {
    *line = "the descriptor limit of " + std::to_string(limit.rlim_cur) + " (hard " +
            (limit.rlim_max == RLIM_INFINITY ? std::string("unlimited") : std::to_string(limit.rlim_max)) +
            ") leaves " + std::to_string(fit.perListener) + " connections per listener, not " +
            std::to_string(perListener) + ", and " + std::to_string(fit.loops) + " event loops per listener, not " +
            std::to_string(loops) + "; a limit of " + std::to_string(fit.wanted) + " would serve them all";
  }
  return fit;
}

void FitServingToDescriptors(size_t listeners, unsigned threads, unsigned* perListener, unsigned* loops) {
  if (!*loops) *loops = DefaultEventLoops();
  std::string line;
  const DescriptorFit fit = FitDescriptorLimit(listeners, *perListener, *loops, threads, &line);
  if (!line.empty()) syslog(LOG_WARNING, "%s", line.c_str());
  *loops = fit.loops;
  *perListener = fit.perListener;
}

}  // namespace quor::host
