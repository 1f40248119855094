#include "access_log.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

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

// The process's id, asked once rather than for every line; a child of a
// fork asks again.
std::atomic<int> knownPid{0};
int ProcessId() {
  static std::once_flag registered;
  std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, [] { knownPid.store(0); }); });
  int pid = knownPid.load(std::memory_order_relaxed);
  if (pid == 0) knownPid.store(pid = static_cast<int>(getpid()), std::memory_order_relaxed);
  return pid;
}

// Where standard error's bytes go without ever blocking: a pipe through a
// descriptor of its own opened non-blocking (the shared one keeps its mode,
// which other processes on the pipe rely on), a socket with MSG_DONTWAIT, a
// file or terminal as it is.
class StderrSink {
 public:
  StderrSink() {
    struct stat st;
    if (fstat(STDERR_FILENO, &st) != 0) return;
    if (S_ISSOCK(st.st_mode)) {
      socket_ = true;
    } else if (S_ISFIFO(st.st_mode)) {
      own_ = open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    }
  }
  /// Bytes written, 0 when standard error takes no more now, -1 when it is gone.
  ssize_t Write(const char* data, size_t size) {
    for (;;) {
      const ssize_t written = socket_ ? send(STDERR_FILENO, data, size, MSG_DONTWAIT | MSG_NOSIGNAL)
                                      : write(Fd(), data, size);
      if (written >= 0) return written;
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
  }
  /// Until standard error takes bytes again.
  void AwaitRoom() {
    pollfd ready{Fd(), POLLOUT, 0};
    while (poll(&ready, 1, -1) < 0 && errno == EINTR) {
    }
  }

 private:
  int Fd() const { return own_ >= 0 ? own_ : STDERR_FILENO; }

  bool socket_ = false;
  int own_ = -1;  // never closed: lines may be written until the process ends
};

// Standard error shared by every thread, written by a thread of its own:
// whoever logs only queues the line, and the writer takes what came within
// kLogBatchWindow of the first line in one write, so that under load a write
// serves hundreds of lines and no request waits for one. A reader that
// stalls holds nobody back: what it does not take stays queued up to a
// bound, lines past it are dropped, and the next line written says how
// many. A forked child, which has no writer, writes its lines itself.
class StderrLines {
 public:
  // Written out at the exit, and before a fork, so that a child's lines
  // come after those logged before it.
  StderrLines() : process_(ProcessId()) {
    std::atexit([] { Stop(); });
    pthread_atfork([] { FlushStandardError(); }, nullptr, nullptr);
  }

  // Queues a line; with `written`, returns once the writer wrote it (or
  // standard error stalled), as a line that should be out before what
  // follows is, an audit line say.
  void Put(const char* line, size_t size, bool written) {
    if (ProcessId() != process_) {
      WriteLines(std::string(line, size));
      return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    if (stopped_) {  // exiting: the writer is gone
      lock.unlock();
      WriteLines(std::string(line, size));
      return;
    }
    // A file or a reader that keeps up is waited for, as a blocking write
    // would be; only a reader that stopped taking lines costs lines.
    drained_.wait(lock, [&] { return stalled_ || queued_.size() + size <= kMaxQueued; });
    if (queued_.size() + size > kMaxQueued) {
      ++dropped_;
      return;
    }
    queued_.append(line, size);
    queuedBytes_ += size;
    if (!started_) {
      started_ = true;
      writer_ = std::thread([this] { Run(); });
    } else if (!written && (waiting_ == Waiting::kForLines ||
                            (waiting_ == Waiting::kForBatch && queued_.size() >= kBatchBytes))) {
      ready_.notify_one();
      waiting_ = Waiting::kNot;  // one wake-up is enough
    }
    if (written) AwaitWritten(lock);
  }

  /// Returns once every line queued before is written, or standard error
  /// stalled.
  void Flush() {
    if (ProcessId() != process_) return;
    std::unique_lock<std::mutex> lock(mutex_);
    if (started_) AwaitWritten(lock);
  }

 private:
  // At the exit: what is queued is written, and the writer ends, so that no
  // thread outlives the process's clean-up. One blocked on a reader that
  // stopped taking lines is left to the exit.
  static void Stop();

  void AwaitWritten(std::unique_lock<std::mutex>& lock) {
    const uint64_t upTo = queuedBytes_;
    ++flushing_;
    ready_.notify_one();  // the writer's wait for lines sees none if all are out
    drained_.wait(lock, [&] { return writtenBytes_ >= upTo || stalled_; });
    --flushing_;
  }

  static constexpr size_t kMaxQueued = 256 * 1024;
  static constexpr size_t kBatchBytes = 64 * 1024;
  enum class Waiting { kNot, kForLines, kForBatch };

  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      waiting_ = Waiting::kForLines;
      ready_.wait(lock, [&] { return !queued_.empty() || stopped_; });
      if (queued_.empty()) return;  // stopped
      waiting_ = Waiting::kForBatch;
      if (flushing_ == 0)
        ready_.wait_for(lock, kLogBatchWindow, [&] { return queued_.size() >= kBatchBytes || flushing_ > 0; });
      waiting_ = Waiting::kNot;
      const uint64_t upTo = queuedBytes_;
      if (dropped_) {
        char note[128];
        const int used = snprintf(note, sizeof note, "%s[%d]: %lu log lines dropped: standard error took no more\n",
                                  kLogIdent, process_, dropped_);
        if (used > 0) queued_.insert(0, note, std::min(static_cast<size_t>(used), sizeof note - 1));
        dropped_ = 0;
      }
      batch_.swap(queued_);
      lock.unlock();
      const size_t done = WriteLines(batch_);
      lock.lock();
      stalled_ = done < batch_.size();
      if (!stalled_) writtenBytes_ = upTo;
      if (stalled_) queued_.insert(0, batch_, done, std::string::npos);
      batch_.clear();
      drained_.notify_all();
      if (stalled_ && stopped_) return;
      if (stalled_) {
        lock.unlock();
        sink_.AwaitRoom();
        lock.lock();
      }
    }
  }

  // In pieces of whole lines no larger than a pipe writes at once, so that
  // another process's lines on the same pipe fall between ours. Returns the
  // bytes written; where standard error is gone they count as written, lost.
  size_t WriteLines(const std::string& lines) {
    size_t from = 0;
    while (from < lines.size()) {
      size_t to = std::min(lines.size(), from + PIPE_BUF);
      if (to < lines.size()) {
        const size_t end = lines.rfind('\n', to - 1);
        if (end != std::string::npos && end >= from) to = end + 1;
      }
      const ssize_t written = sink_.Write(lines.data() + from, to - from);
      if (written < 0) return lines.size();
      if (written == 0) return from;
      from += static_cast<size_t>(written);
    }
    return from;
  }

  const int process_;  // whose writer this is
  std::mutex mutex_;
  std::condition_variable ready_, drained_;
  std::string queued_;
  bool started_ = false;
  bool stopped_ = false;  // at the exit
  std::thread writer_;
  Waiting waiting_ = Waiting::kNot;
  uint64_t queuedBytes_ = 0, writtenBytes_ = 0;  // since the start
  bool stalled_ = false;  // the last write found standard error full
  unsigned flushing_ = 0;
  unsigned long dropped_ = 0;
  std::string batch_;  // the writer's alone
  StderrSink sink_;
};

StderrLines& Lines() {
  // Never destroyed: a thread may still log while the process exits.
  static StderrLines* const lines = new StderrLines;
  return *lines;
}

void StderrLines::Stop() {
  StderrLines& lines = Lines();
  if (ProcessId() != lines.process_) return;  // a forked child has no writer
  std::unique_lock<std::mutex> lock(lines.mutex_);
  if (lines.started_) lines.AwaitWritten(lock);
  lines.stopped_ = true;
  lines.ready_.notify_one();
  const bool blocked = lines.stalled_;
  lock.unlock();
  if (!lines.writer_.joinable()) return;
  if (blocked) lines.writer_.detach();
  else lines.writer_.join();
}

bool ViaSyslog() {
  static std::once_flag decided;
  static bool viaSyslog = false;
  std::call_once(decided, [] { viaSyslog = SystemLogReachable(); });
  return viaSyslog;
}

void StandardErrorLine(bool written, const char* format, va_list args) {
  char line[1024];
  int used = snprintf(line, sizeof(line), "%s[%d]: ", kLogIdent, ProcessId());
  if (used <= 0 || static_cast<size_t>(used) >= sizeof(line) - 1) return;
  const int text = vsnprintf(line + used, sizeof(line) - 1 - static_cast<size_t>(used), format, args);
  if (text > 0) used += std::min(text, static_cast<int>(sizeof(line) - 2) - used);
  line[used++] = '\n';
  Lines().Put(line, static_cast<size_t>(used), written);
}

// Access lines, one per request, are only queued; the rest are written
// before the call returns, after those queued before them.
void LogLine(int priority, bool access, const char* format, va_list args) {
  if (ViaSyslog()) {
    vsyslog(priority, format, args);
    return;
  }
  StandardErrorLine(!access, format, args);
}

}  // namespace

void WriteStandardErrorLine(const char* format, va_list args) { StandardErrorLine(true, format, args); }

void FlushStandardError() { Lines().Flush(); }

void LogAccess(const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogLine(LOG_INFO, true, format, args);
  va_end(args);
}

void LogHost(int priority, const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogLine(priority, false, format, args);
  va_end(args);
}

bool LogThrottle::Allow(std::chrono::steady_clock::time_point now, unsigned long* leftOut) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (logged_ && now - last_ < std::chrono::seconds(1)) {
    ++leftOut_;
    return false;
  }
  logged_ = true;
  last_ = now;
  *leftOut = leftOut_;
  leftOut_ = 0;
  return true;
}

std::string LogThrottle::Since(unsigned long leftOut) {
  return leftOut ? " (and " + std::to_string(leftOut) + " more since the last such line)" : "";
}

}  // namespace host
}  // namespace quor
