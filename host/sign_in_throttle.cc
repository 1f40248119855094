#include "sign_in_throttle.h"

#include <arpa/inet.h>
#include <syslog.h>

#include <algorithm>

#include "journal.h"
#include "net_text.h"

namespace quor::host {

SignInThrottle::SignInThrottle(ThrottleSettings settings, std::function<void(const std::string&)> log)
    : settings_(settings),
      log_(log ? std::move(log) : [](const std::string& line) { LogEvent(kMessageThrottled, LOG_WARNING, "%s", line.c_str()); }) {}

std::string SignInThrottle::KeyOf(const std::string& address) {
  sockaddr_in6 prefix{};
  prefix.sin6_family = AF_INET6;
  if (address.find(':') == std::string::npos || inet_pton(AF_INET6, address.c_str(), &prefix.sin6_addr) != 1)
    return address;
  std::fill(prefix.sin6_addr.s6_addr + 8, prefix.sin6_addr.s6_addr + 16, 0);
  return AddressText(reinterpret_cast<const sockaddr*>(&prefix), sizeof prefix) + "/64";
}

bool SignInThrottle::Refused(const std::string& address, Clock::time_point now) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = entries_.find(settings_.byAddress ? KeyOf(address) : address);
  return it != entries_.end() && now - it->second.windowStart < settings_.window &&
         it->second.failures >= settings_.refuseAfter;
}

SignInThrottle::Verdict SignInThrottle::Failed(const std::string& address, Clock::time_point now) {
  const std::string key = settings_.byAddress ? KeyOf(address) : address;
  std::lock_guard<std::mutex> lock(mutex_);
  FlushLocked(now);
  if (logWrong_ == 0) logStart_ = now;
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    MakeRoom(now);
    it = entries_.emplace(key, Entry{now, now}).first;
  }
  Entry& entry = it->second;
  if (now - entry.windowStart >= settings_.window) {
    entry.windowStart = now;
    entry.failures = 0;
  }
  entry.lastFailure = now;
  ++entry.failures;

  Verdict verdict;
  if (entry.failures > settings_.freeFailures)
    verdict.delay = std::min<std::chrono::milliseconds>(settings_.maxDelay,
                                                        settings_.step * (entry.failures - settings_.freeFailures));
  if (entry.failures > settings_.refuseAfter) {
    verdict.refuse = true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(entry.windowStart + settings_.window - now);
    verdict.retryAfter = static_cast<unsigned>((left.count() + 999) / 1000);
    if (verdict.retryAfter == 0) verdict.retryAfter = 1;
  }

  if (entry.logWindow != logWindow_) {
    entry.logWindow = logWindow_;
    entry.logFailures = 0;
    ++logAddresses_;
  }
  ++logWrong_;
  if (verdict.refuse) ++logRefused_;
  if (++entry.logFailures > logTopCount_) {
    logTopCount_ = entry.logFailures;
    logTop_ = key;
  }
  return verdict;
}

void SignInThrottle::Flush(Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  FlushLocked(now);
}

void SignInThrottle::FlushLocked(Clock::time_point now) {
  if (logWrong_ == 0 || now - logStart_ < settings_.window) return;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(settings_.window).count();
  const ThrottleSettings& w = settings_;
  log_("sign-in: " + std::to_string(logWrong_) + " " + (logWrong_ == 1 ? w.failure : w.failures) + " in " +
       std::to_string(seconds) + " s " + w.from + " " + std::to_string(logAddresses_) + " " +
       (logAddresses_ == 1 ? w.key : w.keys) + " (most " + w.from + " " + logTop_ + ": " +
       std::to_string(logTopCount_) + "), " + std::to_string(logRefused_) + " answered 429");
  ++logWindow_;
  logWrong_ = logRefused_ = logAddresses_ = logTopCount_ = 0;
  logTop_.clear();
}

void SignInThrottle::MakeRoom(Clock::time_point now) {
  if (entries_.size() < settings_.maxAddresses) return;
  for (auto it = entries_.begin(); it != entries_.end();)
    it = now - it->second.windowStart >= settings_.window ? entries_.erase(it) : std::next(it);
  if (entries_.size() < settings_.maxAddresses) return;
  entries_.erase(std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
    return a.second.lastFailure < b.second.lastFailure;
  }));
}

size_t SignInThrottle::Tracked() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

}  // namespace quor::host
