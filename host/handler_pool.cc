#include "handler_pool.h"

#include <algorithm>

namespace quor::host {

HandlerPool::HandlerPool(unsigned threads, std::chrono::milliseconds maxWait)
    : budget_(std::max(1u, threads / 2)), maxWait_(maxWait) {
  for (unsigned i = 0; i < std::max(1u, threads); ++i) threads_.emplace_back([this] { Work(); });
}

HandlerPool::~HandlerPool() { Stop(); }

void HandlerPool::Submit(Job job) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (stopping_) {  // the threads may be gone: nothing would ever run it
    lock.unlock();
    job.refuse();
    return;
  }
  queue_.push_back({std::move(job), std::chrono::steady_clock::now()});
  // Budgets are the same for every thread: one woken is enough.
  ready_.notify_one();
}

bool HandlerPool::Take(Queued* out) {
  auto full = [this](const std::map<std::string, unsigned>& running, const std::string& key) {
    const auto found = running.find(key);
    return found != running.end() && found->second >= budget_;
  };
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (full(runningByAddress_, it->job.address) || full(runningByKind_, it->job.kind)) continue;
    *out = std::move(*it);
    queue_.erase(it);
    return true;
  }
  return false;
}

void HandlerPool::Work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    Queued taken;
    ready_.wait(lock, [&] { return Take(&taken) || (stopping_ && queue_.empty()); });
    if (!taken.job.run) return;
    const std::string address = taken.job.address, kind = taken.job.kind;
    ++runningByAddress_[address];
    ++runningByKind_[kind];
    lock.unlock();
    taken.job.run();
    taken.job = Job();
    lock.lock();
    // No one else to wake: the one budget unit freed is this thread's to
    // use, on its next Take.
    if (--runningByAddress_[address] == 0) runningByAddress_.erase(address);
    if (--runningByKind_[kind] == 0) runningByKind_.erase(kind);
  }
}

void HandlerPool::Expire(std::chrono::steady_clock::time_point now) {
  std::vector<Job> late;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = queue_.begin(); it != queue_.end();) {
      if (now - it->since > maxWait_) {
        late.push_back(std::move(it->job));
        it = queue_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (Job& job : late) job.refuse();
}

void HandlerPool::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    ready_.notify_all();
  }
  for (std::thread& thread : threads_)
    if (thread.joinable()) thread.join();
  threads_.clear();
}

}  // namespace quor::host
