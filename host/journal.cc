#include "journal.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <syslog.h>
#include <systemd/sd-journal.h>

#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "access_log.h"
#include "journal_stream.h"
#include "unique_fd.h"

namespace quor::host {

namespace {

constexpr const char kJournalSocket[] = "/run/systemd/journal/socket";

bool JournalSocketReachable() {
  const UniqueFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, kJournalSocket, sizeof address.sun_path - 1);
  return connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

bool StandardErrorIsTheJournal() {
  static const bool journal = StandardErrorIsJournal();
  return journal;
}

// An entry is its fields, "NAME=value", each ended by '\n' (a value's own
// line breaks are made spaces when it is added).
void AddField(std::string* entry, const char* name, const std::string& value) {
  const size_t from = entry->size();
  *entry += name;
  *entry += '=';
  *entry += value;
  for (size_t i = from; i < entry->size(); ++i)
    if ((*entry)[i] == '\n') (*entry)[i] = ' ';
  *entry += '\n';
}

void Send(const std::string& entry) {
  std::vector<iovec> fields;
  for (size_t at = 0; at < entry.size();) {
    const size_t end = entry.find('\n', at);
    fields.push_back({const_cast<char*>(entry.data() + at), end - at});
    at = end + 1;
  }
  sd_journal_sendv(fields.data(), static_cast<int>(fields.size()));
}

// The journal's socket is a blocking datagram socket: a journal that falls
// behind would hold up whoever sends. Entries are therefore handed to one
// thread that sends them; the one handing an entry over wakes it only when
// it sleeps, so under load that is one wake-up for many entries. Past a
// bound entries are dropped, and the next batch says how many.
class JournalQueue {
 public:
  void Put(std::string entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queued_.size() >= kMaxQueued) {
      ++dropped_;
      return;
    }
    queued_.push_back(std::move(entry));
    if (!started_) {
      started_ = true;
      std::thread([this] { Run(); }).detach();
    } else if (idle_ || queued_.size() == kMaxQueued / 8) {
      ready_.notify_one();
    }
  }

  void Flush() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++flushing_;
    ready_.notify_one();
    flushed_.wait(lock, [&] { return !started_ || (idle_ && queued_.empty()); });
    --flushing_;
  }

 private:
  static constexpr size_t kMaxQueued = 8192;

  void Run() {
    std::deque<std::string> batch;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      ready_.wait(lock, [&] { return !queued_.empty() || dropped_; });
      idle_ = false;
      // The entries of a few milliseconds for one wake-up.
      ready_.wait_for(lock, kLogBatchWindow, [&] { return queued_.size() >= kMaxQueued / 8 || flushing_ > 0; });
      batch.swap(queued_);
      const unsigned long dropped = dropped_;
      dropped_ = 0;
      lock.unlock();
      if (dropped) {
        std::string note;
        AddField(&note, "MESSAGE", std::to_string(dropped) + " journal entries dropped: the journal took no more");
        AddField(&note, "PRIORITY", std::to_string(LOG_WARNING));
        AddField(&note, "SYSLOG_IDENTIFIER", kLogIdent);
        Send(note);
      }
      for (const std::string& entry : batch) Send(entry);
      batch.clear();
      lock.lock();
      idle_ = true;
      flushed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_, flushed_;
  std::deque<std::string> queued_;
  unsigned long dropped_ = 0;
  bool started_ = false;
  bool idle_ = true;
  unsigned flushing_ = 0;
};

JournalQueue& Queue() {
  // Never destroyed: a thread may still log while the process exits.
  static JournalQueue* const queue = new JournalQueue;
  return *queue;
}

void CopyToStandardError(const char* format, ...) __attribute__((format(printf, 1, 2)));
void CopyToStandardError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteStandardErrorLine(format, args);
  va_end(args);
}

// Hands the entry of `text` and its `fields` to the journal's thread, and
// copies the text to standard error where that is not the journal already.
void Journal(int priority, const char* messageId, const std::string& text, std::string fields) {
  if (!(setlogmask(0) & LOG_MASK(LOG_PRI(priority)))) return;
  std::string entry;
  AddField(&entry, "MESSAGE", text);
  AddField(&entry, "MESSAGE_ID", messageId);
  AddField(&entry, "PRIORITY", std::to_string(LOG_PRI(priority)));
  AddField(&entry, "SYSLOG_FACILITY", std::to_string(LOG_FAC(priority) ? LOG_FAC(priority) : LOG_FAC(LOG_DAEMON)));
  AddField(&entry, "SYSLOG_IDENTIFIER", kLogIdent);
  entry += fields;
  Queue().Put(std::move(entry));
  if (!StandardErrorIsTheJournal()) CopyToStandardError("%s", text.c_str());
}

std::string Format(const char* format, va_list args) {
  char line[1024];
  const int used = vsnprintf(line, sizeof line, format, args);
  return used > 0 ? std::string(line, std::min(static_cast<size_t>(used), sizeof line - 1)) : std::string();
}

}  // namespace

std::string AccessLineText(const AccessRecord& r) {
  char line[1024];
  if (!r.file.empty())
    snprintf(line, sizeof line, "%s %s file=%s http=%u %.1f ms", r.client.c_str(), r.httpMethod.c_str(),
             r.file.c_str(), r.httpStatus, r.milliseconds);
  else
    snprintf(line, sizeof line, "%s %s api=%s version=%d method=%s code=%d http=%u %.1f ms", r.client.c_str(),
             r.httpMethod.c_str(), r.api.c_str(), r.version, r.method.c_str(), r.code, r.httpStatus,
             r.milliseconds);
  return line;
}

bool JournalInUse() {
  static const bool inUse = StandardErrorIsTheJournal() || JournalSocketReachable();
  return inUse;
}

void LogRequest(const AccessRecord& record) {
  const std::string text = AccessLineText(record);
  if (!JournalInUse()) {
    LogAccess("%s", text.c_str());
    return;
  }
  char ms[32];
  snprintf(ms, sizeof ms, "%.1f", record.milliseconds);
  std::string fields;
  AddField(&fields, "QUOR_CLIENT", record.client);
  AddField(&fields, "QUOR_HTTP_METHOD", record.httpMethod);
  if (!record.file.empty()) {
    AddField(&fields, "QUOR_FILE", record.file);
  } else {
    AddField(&fields, "QUOR_API", record.api);
    AddField(&fields, "QUOR_METHOD", record.method);
    AddField(&fields, "QUOR_VERSION", std::to_string(record.version));
    AddField(&fields, "QUOR_CODE", std::to_string(record.code));
  }
  AddField(&fields, "QUOR_HTTP_STATUS", std::to_string(record.httpStatus));
  AddField(&fields, "QUOR_DURATION_MS", ms);
  if (!record.caller.empty()) AddField(&fields, "QUOR_CALLER", record.caller);
  Journal(LOG_INFO, kMessageAccess, text, std::move(fields));
}

void LogEvent(const char* messageId, int priority, const char* format, ...) {
  va_list args;
  va_start(args, format);
  if (JournalInUse()) {
    Journal(priority, messageId, Format(format, args), "");
  } else {
    const std::string text = Format(format, args);
    LogHost(priority, "%s", text.c_str());
  }
  va_end(args);
}

void FlushJournal() { Queue().Flush(); }

}  // namespace quor::host
