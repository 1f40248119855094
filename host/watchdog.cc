/*
 * Pings the service manager while no registered source has owed progress for too long. A
 * ProgressSource enters itself in a process-wide registry; ThreadProgress gives a thread its own
 * source and mark, which BusyScope sets and clears around a piece of work. The Watchdog's thread
 * asks the sources through FindStall and sends or withholds the ping by the answer. A signal can
 * hold a thread on purpose to bring about such a stall.
 */
#include "watchdog.h"

#include <poll.h>
#include <signal.h>
#include <syslog.h>
#include <systemd/sd-daemon.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "journal.h"

namespace quor::host {

namespace {

using Clock = std::chrono::steady_clock;

std::mutex& RegistryLock() {
  static std::mutex* const lock = new std::mutex;  // never destroyed: threads end after main
  return *lock;
}

std::vector<const ProgressSource*>& Registry() {
  static auto* const sources = new std::vector<const ProgressSource*>;
  return *sources;
}

int64_t Nanoseconds(Clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

}  // namespace

ProgressSource::ProgressSource(std::string name, std::function<OwedSince()> owed)
    : name_(std::move(name)), owed_(std::move(owed)) {
  std::lock_guard<std::mutex> lock(RegistryLock());
  Registry().push_back(this);
}

ProgressSource::~ProgressSource() {
  std::lock_guard<std::mutex> lock(RegistryLock());
  auto& sources = Registry();
  for (auto it = sources.begin(); it != sources.end(); ++it)
    if (*it == this) {
      sources.erase(it);
      break;
    }
}

// The name counts only at a thread's first call; later calls return the same mark whatever name
// they pass.
ThreadProgress& ThreadProgress::Of(const char* name) {
  struct Held {
    explicit Held(const char* name) : source(name, [this] { return mark.Owed(); }) {}
    // Declared before the source and so destroyed after it: once the mark goes, the registry no
    // longer leads to it.
    ThreadProgress mark;
    ProgressSource source;
  };
  thread_local Held held(name);
  return held.mark;
}

void ThreadProgress::Owe(Clock::time_point since) {
  // 0 stands for owing nothing, so a time that would come out as 0 is raised to 1.
  since_.store(std::max<int64_t>(1, Nanoseconds(since)), std::memory_order_relaxed);
}

void ThreadProgress::Clear() { since_.store(0, std::memory_order_relaxed); }

OwedSince ThreadProgress::Owed() const {
  const int64_t since = since_.load(std::memory_order_relaxed);
  if (!since) return std::nullopt;
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(since)));
}

BusyScope::BusyScope(const char* name) : mark_(ThreadProgress::Of(name)) { mark_.Owe(Clock::now()); }

// Clears the mark instead of restoring an earlier one: an inner scope's end also ends what an
// outer one on the same thread owes.
BusyScope::~BusyScope() { mark_.Clear(); }

// The lock keeps a source from being destroyed while it is asked, so its callback must not create
// or destroy one. A time still to come gives a negative span and is no stall.
std::optional<Stall> FindStall(Clock::time_point now, Clock::duration limit) {
  std::lock_guard<std::mutex> lock(RegistryLock());
  for (const ProgressSource* source : Registry()) {
    const OwedSince since = source->Owed();
    if (since && now - *since > limit) return Stall{source->name(), now - *since};
  }
  return std::nullopt;
}

Watchdog::Watchdog(std::chrono::microseconds period, std::string status)
    : period_(period), status_(std::move(status)), thread_([this] { Run(); }) {}

Watchdog::~Watchdog() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  stop_.notify_all();
  thread_.join();
}

void Watchdog::Run() {
  bool stalled = false;
  std::unique_lock<std::mutex> lock(mutex_);
  // With a period of 30 s this looks every 7.5 s and counts a source as stalled past 15 s. The
  // wait returns true only when stopping.
  while (!stop_.wait_for(lock, period_ / 4, [&] { return stopping_; })) {
    const std::optional<Stall> stall = FindStall(Clock::now(), period_ / 2);
    if (!stall) {
      if (stalled) sd_notifyf(0, "WATCHDOG=1\nSTATUS=%s", status_.c_str());
      else sd_notify(0, "WATCHDOG=1");
      stalled = false;
      continue;
    }
    const double seconds = std::chrono::duration<double>(stall->owed).count();
    if (!stalled)
      LogEvent(kMessageWatchdog, LOG_ERR, "%s made no progress for %.1f s: no more watchdog pings, so that the "
               "service manager restarts the host", stall->name.c_str(), seconds);
    // Said at every look, so that whoever watches sees each one go by unpinged.
    sd_notifyf(0, "STATUS=%s made no progress for %.1f s; watchdog pings withheld%s", stall->name.c_str(), seconds,
               stalled ? "" : "\nWATCHDOG=trigger");
    stalled = true;
  }
}

namespace {
std::atomic<bool> gStallAsked{false};
void OnStallSignal(int) { gStallAsked = !gStallAsked; }
}  // namespace

void InstallStallSwitch() {
  const char* value = std::getenv("QUOR_WEBAPI_TEST_STALL");
  if (!value || std::strcmp(value, "1") != 0) return;
  struct sigaction action {};
  action.sa_handler = &OnStallSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGUSR2, &action, nullptr);
  syslog(LOG_WARNING, "QUOR_WEBAPI_TEST_STALL=1: SIGUSR2 stops the acceptor's loop until the next SIGUSR2");
}

// The sleep is bounded, so that the second signal is noticed within about 100 ms even when another
// thread receives it.
void StallWhileAsked() {
  while (gStallAsked) poll(nullptr, 0, 100);
}

}  // namespace quor::host
