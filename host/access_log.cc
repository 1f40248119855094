#include "access_log.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "unique_fd.h"

namespace quor {
namespace host {

const char kLogIdent[] = "quor-webapi";

namespace {

bool SystemLogReachable() {
  const UniqueFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return false;
  sockaddr_un address;
  memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, _PATH_LOG, sizeof(address.sun_path) - 1);
  return connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
}

// Standard error shared by every connection's thread. Whichever thread finds
// no write under way writes all that is queued, its own line and those that
// came meanwhile; the others only queue theirs and go on. Under load that is
// one write for many lines, where a write per line had the threads queue on
// the file's lock in the kernel.
class StderrLines {
 public:
  void Put(const char* line, size_t size) {
    std::unique_lock<std::mutex> lock(mutex_);
    // A reader that stalls holds the host back, as a blocking write did,
    // rather than letting the queue grow without bound.
    drained_.wait(lock, [this] { return queued_.size() < kMaxQueued; });
    queued_.append(line, size);
    if (writing_) return;
    writing_ = true;
    while (!queued_.empty()) {
      batch_.swap(queued_);
      lock.unlock();
      WriteLines(batch_);
      batch_.clear();
      lock.lock();
      drained_.notify_all();
    }
    writing_ = false;
  }

 private:
  static constexpr size_t kMaxQueued = 256 * 1024;

  // In pieces of whole lines no larger than a pipe writes at once, so that
  // another process's lines on the same pipe fall between ours.
  static void WriteLines(const std::string& lines) {
    size_t from = 0;
    while (from < lines.size()) {
      size_t to = std::min(lines.size(), from + PIPE_BUF);
      if (to < lines.size()) {
        const size_t end = lines.rfind('\n', to - 1);
        if (end != std::string::npos && end >= from) to = end + 1;
      }
      const ssize_t written = write(STDERR_FILENO, lines.data() + from, to - from);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return;  // nowhere to write to; the lines are lost, as before
      from += static_cast<size_t>(written);
    }
  }

  std::mutex mutex_;
  std::condition_variable drained_;
  std::string queued_;
  bool writing_ = false;
  std::string batch_;  // the writing thread's alone
};

}  // namespace

void LogAccess(const char* format, ...) {
  static std::once_flag decided;
  static bool viaSyslog = false;
  std::call_once(decided, [] { viaSyslog = SystemLogReachable(); });

  va_list args;
  va_start(args, format);
  if (viaSyslog) {
    vsyslog(LOG_INFO, format, args);
  } else {
    char line[1024];
    int used = snprintf(line, sizeof(line), "%s[%d]: ", kLogIdent, static_cast<int>(getpid()));
    if (used > 0 && static_cast<size_t>(used) < sizeof(line) - 1) {
      const int text = vsnprintf(line + used, sizeof(line) - 1 - static_cast<size_t>(used), format, args);
      if (text > 0) used += std::min(text, static_cast<int>(sizeof(line) - 2) - used);
      line[used++] = '\n';
      // Never destroyed: a thread may still log while the process exits.
      static StderrLines* const lines = new StderrLines;
      lines->Put(line, static_cast<size_t>(used));
    }
  }
  va_end(args);
}

}  // namespace host
}  // namespace quor
