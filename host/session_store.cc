#include "session_store.h"

#include <algorithm>

#include "token.h"

namespace quor::host {

namespace {

constexpr size_t kIdLength = 22;  // 16 bytes as base64url, unpadded

std::string Duration(std::chrono::seconds seconds) {
  const long long s = seconds.count();
  if (s % 3600 == 0) return std::to_string(s / 3600) + " h";
  if (s % 60 == 0) return std::to_string(s / 60) + " min";
  return std::to_string(s) + " s";
}

}  // namespace

SessionStore::SessionStore(SessionLimits limits) : limits_(limits) {}

bool SessionStore::WellFormed(const std::string& id) {
  return id.size() == kIdLength && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
         });
}

std::string SessionStore::PastLimit(const Session& session, Clock::time_point now) const {
  if (now - session.begun >= limits_.absolute) return Duration(limits_.absolute) + " after its sign-in";
  if (now - session.used >= limits_.idle) return "idle for " + Duration(limits_.idle);
  return "";
}

template <typename Pick>
void SessionStore::EndOldest(Pick pick, std::vector<EndedSession>* ended) {
  auto oldest = sessions_.end();
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it)
    if (pick(it->second) && (oldest == sessions_.end() || it->second.used < oldest->second.used)) oldest = it;
  if (oldest == sessions_.end()) return;
  ended->push_back({oldest->second, "too many sessions: the least recently used goes"});
  sessions_.erase(oldest);
}

bool SessionStore::Begin(const std::string& account, Role role, const std::string& address, Clock::time_point now,
                         std::string* id, std::vector<EndedSession>* ended, std::string* error) {
  std::string made;
  if (!RandomText(16, &made, error)) return false;
  Session session{account, role, address, now, now};
  std::lock_guard<std::mutex> lock(mutex_);
  SweepLocked(now, ended);
  const auto mine = [&account](const Session& s) { return s.account == account; };
  while (static_cast<size_t>(std::count_if(sessions_.begin(), sessions_.end(),
                                           [&](const auto& entry) { return mine(entry.second); })) >=
         std::max<size_t>(1, limits_.perAccount))
    EndOldest(mine, ended);
  while (sessions_.size() >= std::max<size_t>(1, limits_.total)) EndOldest([](const Session&) { return true; }, ended);
  sessions_.emplace(SecretHash(made), std::move(session));
  *id = std::move(made);
  return true;
}

std::optional<Session> SessionStore::Use(const std::string& id, Clock::time_point now,
                                         std::optional<EndedSession>* ended) {
  return Look(id, now, ended, true);
}

std::optional<Session> SessionStore::Find(const std::string& id, Clock::time_point now,
                                          std::optional<EndedSession>* ended) {
  return Look(id, now, ended, false);
}

std::optional<Session> SessionStore::Look(const std::string& id, Clock::time_point now,
                                          std::optional<EndedSession>* ended, bool use) {
  if (!WellFormed(id)) return std::nullopt;
  const std::string key = SecretHash(id);
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = sessions_.find(key);
  if (found == sessions_.end()) return std::nullopt;
  const std::string why = PastLimit(found->second, now);
  if (!why.empty()) {
    *ended = EndedSession{found->second, why};
    sessions_.erase(found);
    return std::nullopt;
  }
  if (use) found->second.used = now;
  return found->second;
}

std::optional<Session> SessionStore::End(const std::string& id) {
  if (!WellFormed(id)) return std::nullopt;
  const std::string key = SecretHash(id);
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = sessions_.find(key);
  if (found == sessions_.end()) return std::nullopt;
  Session session = std::move(found->second);
  sessions_.erase(found);
  return session;
}

std::vector<EndedSession> SessionStore::EndUnlessRole(const std::string& account, Role role, const std::string& why) {
  std::vector<EndedSession> ended;
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (it->second.account == account && it->second.role != role) {
      ended.push_back({it->second, why});
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
  return ended;
}

std::vector<EndedSession> SessionStore::Sweep(Clock::time_point now) {
  std::vector<EndedSession> ended;
  std::lock_guard<std::mutex> lock(mutex_);
  SweepLocked(now, &ended);
  return ended;
}

void SessionStore::SweepLocked(Clock::time_point now, std::vector<EndedSession>* ended) {
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    std::string why = PastLimit(it->second, now);
    if (why.empty()) {
      ++it;
      continue;
    }
    ended->push_back({it->second, std::move(why)});
    it = sessions_.erase(it);
  }
}

std::map<std::string, Role> SessionStore::Accounts() const {
  std::map<std::string, Role> accounts;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& entry : sessions_) accounts.emplace(entry.second.account, entry.second.role);
  return accounts;
}

size_t SessionStore::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sessions_.size();
}

}  // namespace quor::host
