#include "sign_in.h"

#include <string.h>

#include <algorithm>

#include "browser_guard.h"
#include "net_text.h"
#include "request.h"

namespace quor::host {

SessionAsk::~SessionAsk() { explicit_bzero(password.data(), password.size()); }

namespace {

void Wipe(std::string* text) {
  explicit_bzero(text->data(), text->size());
  text->clear();
}

// The media type of a Content-Type value, in lowercase, without parameters.
std::string MediaType(const std::string& contentType) {
  std::string type = contentType.substr(0, contentType.find(';'));
  type.erase(type.find_last_not_of(" \t") + 1);
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
  return type;
}

void ReadSignIn(const std::string& contentType, const std::string& body, SessionAsk* ask) {
  ask->kind = SessionAsk::Kind::kMalformed;
  std::vector<Field> fields;
  const std::string type = MediaType(contentType);
  if (type == "application/json") {
    Json::Value json;
    if (!ParseJson(body, &json) || !json.isObject()) {
      ask->why = "the sign-in's body is not a JSON object";
      return;
    }
    for (const std::string& name : json.getMemberNames()) {
      if (!json[name].isString()) {
        ask->why = "the sign-in's '" + LogSafe(name) + "' is not text";
        return;
      }
      fields.emplace_back(name, json[name].asString());
    }
  } else if (type == "application/x-www-form-urlencoded") {
    if (!DecodeForm(body, &fields, &ask->why)) return;
  } else {
    ask->kind = SessionAsk::Kind::kUnsupported;
    ask->why = "a sign-in's body is a form or JSON";
    return;
  }
  bool account = false, password = false;
  for (Field& field : fields) {
    bool* seen = field.first == "account" ? &account : field.first == "password" ? &password : nullptr;
    if (!seen || *seen) {
      ask->why = seen ? "'" + field.first + "' given twice" : "a sign-in takes account and password, not '" +
                                                              LogSafe(field.first) + "'";
      break;
    }
    *seen = true;
    (field.first == "account" ? ask->account : ask->password) = field.second;
  }
  for (Field& field : fields) Wipe(&field.second);
  if (!ask->why.empty()) return;
  if (!account || !password) {
    ask->why = "a sign-in takes account and password";
    return;
  }
  ask->kind = SessionAsk::Kind::kSignIn;
}

}  // namespace

SessionAsk ParseSessionAsk(const std::string& httpMethod, const std::string& contentType, std::string* body) {
  SessionAsk ask;
  if (httpMethod == "GET") {
    ask.kind = SessionAsk::Kind::kWho;
  } else if (httpMethod == "DELETE") {
    ask.kind = SessionAsk::Kind::kSignOut;
  } else {
    ReadSignIn(contentType, *body, &ask);
  }
  if (ask.kind != SessionAsk::Kind::kSignIn) Wipe(&ask.password);
  Wipe(body);
  return ask;
}

bool AccountNameValid(const std::string& account) {
  return !account.empty() && account.size() <= 64 &&
         std::all_of(account.begin(), account.end(), [](char c) { return c >= 0x21 && c <= 0x7e; });
}

Json::Value CallerData(const Caller& caller, const AccessOptions& options) {
  Json::Value data(Json::objectValue);
  data["password_sign_in"] = options.passwords;
  data["signed_in"] = caller.via != Caller::Via::kNobody;
  if (caller.via == Caller::Via::kNobody) return data;
  static const char* const kVia[] = {"", "open", "token", "token", "session"};
  data["via"] = kVia[static_cast<int>(caller.via)];
  data["role"] = RoleName(caller.role);
  if (caller.via == Caller::Via::kSession) {
    data["account"] = caller.name;
    data["idle_limit"] = static_cast<Json::Int64>(options.sessions.idle.count());
    data["absolute_limit"] = static_cast<Json::Int64>(options.sessions.absolute.count());
  } else if (caller.via != Caller::Via::kOpen) {
    data["token"] = caller.name;
  }
  return data;
}

Json::Value SuccessEnvelope(const Json::Value& data) {
  Json::Value envelope(Json::objectValue);
  envelope["success"] = true;
  envelope["data"] = data;
  return envelope;
}

bool CookieRequestCrossSite(const char* fetchSite, const char* origin, const char* host, bool https) {
  return (!fetchSite && !origin) || IsCrossSite(fetchSite, origin, host, https);
}

struct SignInQueue::Flight {
  std::mutex mutex;
  bool settled = false;
  bool running = false;
  Clock::time_point due;
  std::function<void(const SignInResult&)> done;

  // The first settle answers; any later one finds it done.
  void Settle(const SignInResult& result) {
    std::function<void(const SignInResult&)> answer;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (settled) return;
      settled = true;
      answer = std::move(done);
    }
    answer(result);
  }
};

SignInQueue::SignInQueue(unsigned threads, std::chrono::milliseconds wait, std::chrono::milliseconds timeout)
    : timeout_(timeout), pool_(threads, wait) {}

SignInQueue::~SignInQueue() { Stop(); }

void SignInQueue::Submit(const std::string& address, const std::string& account, std::function<SignInResult()> check,
                         std::function<void(const SignInResult&)> done) {
  auto flight = std::make_shared<Flight>();
  flight->done = std::move(done);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    flights_.push_back(flight);
  }
  HandlerPool::Job job;
  job.address = address;
  job.kind = "sign-in " + account;
  job.run = [this, flight, check = std::move(check)] {
    {
      std::lock_guard<std::mutex> lock(flight->mutex);
      if (flight->settled) return;  // answered busy meanwhile: nobody waits for it
      flight->running = true;
      flight->due = Clock::now() + timeout_;
    }
    flight->Settle(check());
  };
  job.refuse = [flight](bool) { flight->Settle(SignInResult{true, {}, Role::kNone}); };
  pool_.Submit(std::move(job));
}

void SignInQueue::Expire(Clock::time_point now) {
  pool_.Expire(now);
  std::vector<std::shared_ptr<Flight>> late;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = flights_.begin(); it != flights_.end();) {
      std::unique_lock<std::mutex> flightLock((*it)->mutex);
      if ((*it)->settled) {
        flightLock.unlock();
        it = flights_.erase(it);
        continue;
      }
      if ((*it)->running && (*it)->due <= now) late.push_back(*it);
      ++it;
    }
  }
  for (const auto& flight : late) flight->Settle(SignInResult{true, {}, Role::kNone});
}

void SignInQueue::Stop() {
  std::vector<std::shared_ptr<Flight>> all;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    all.swap(flights_);
  }
  for (const auto& flight : all) flight->Settle(SignInResult{true, {}, Role::kNone});
  pool_.Stop();
}

}  // namespace quor::host
