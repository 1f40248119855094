#include "handler_pool.h"

#include <algorithm>

namespace quor::host {

HandlerPool::HandlerPool(unsigned threads, std::chrono::milliseconds maxWait)
    : budget_(std::max(1u, threads / 2)), threadCount_(std::max(1u, threads)), maxWait_(maxWait),
      byAddress_(std::max(1u, threads)), byKind_(std::max(1u, threads)) {
  for (unsigned i = 0; i < std::max(1u, threads); ++i) threads_.emplace_back([this] { Work(); });
}

HandlerPool::~HandlerPool() { Stop(); }

void HandlerPool::Submit(Job job) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (stopping_) {  // the threads may be gone: nothing would ever run it
    lock.unlock();
    job.refuse(false);
    return;
  }
  queue_.push_back({std::move(job), std::chrono::steady_clock::now()});
  queued_.store(queue_.size(), std::memory_order_relaxed);
  // Waking a sleeping thread costs both sides a system call and the handler a
  // trip through the scheduler; a spinning thread takes the job without. Each
  // spinner takes at most one, so jobs beyond them wake one thread each
  // (budgets are the same for every thread).
  const bool wake = queue_.size() > spinning_;
  // Woken after the unlock, the thread does not block at once on the lock.
  lock.unlock();
  if (wake) ready_.notify_one();
}

unsigned HandlerPool::Running(const std::vector<Slot>& slots, const std::string& key) const {
  for (const Slot& slot : slots)
    if (slot.running && slot.key == key) return slot.running;
  return 0;
}

HandlerPool::Slot* HandlerPool::Hold(std::vector<Slot>& slots, const std::string& key) {
  Slot* free = nullptr;
  for (Slot& slot : slots) {
    if (!slot.running) {
      if (!free) free = &slot;
    } else if (slot.key == key) {
      ++slot.running;
      return &slot;
    }
  }
  // One slot per thread and each thread holds one: a free one is always left.
  free->key = key;
  free->running = 1;
  return free;
}

bool HandlerPool::Take(Queued* out) {
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (Running(byAddress_, it->job.address) >= budget_ || Running(byKind_, it->job.kind) >= budget_) continue;
    *out = std::move(*it);
    queue_.erase(it);
    queued_.store(queue_.size(), std::memory_order_relaxed);
    return true;
  }
  return false;
}

void HandlerPool::Spin(std::unique_lock<std::mutex>& lock) {
  // Long enough to catch the next request of a busy client, short enough to
  // cost an idle host nothing worth measuring; a couple of threads at most,
  // so that spinning never takes the cores the handlers need.
  constexpr auto kSpin = std::chrono::microseconds(50);
  constexpr unsigned kSpinners = 2;
  if (stopping_ || spinning_ >= kSpinners) return;
  ++spinning_;
  const size_t seen = queue_.size();  // all of them over a budget, or none
  lock.unlock();
  const auto until = std::chrono::steady_clock::now() + kSpin;
  while (queued_.load(std::memory_order_relaxed) <= seen && std::chrono::steady_clock::now() < until) {
  }
  lock.lock();
  --spinning_;
}

void HandlerPool::Work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    Queued taken;
    if (!Take(&taken)) Spin(lock);
    ready_.wait(lock, [&] { return taken.job.run || Take(&taken) || (stopping_ && queue_.empty()); });
    if (!taken.job.run) return;
    Slot* address = Hold(byAddress_, taken.job.address);
    Slot* kind = Hold(byKind_, taken.job.kind);
    ++running_;
    lastChange_ = std::chrono::steady_clock::now();
    lock.unlock();
    taken.job.run();
    taken.job = Job();
    lock.lock();
    --running_;
    lastChange_ = std::chrono::steady_clock::now();
    // No one else to wake: the one budget unit freed is this thread's to
    // use, on its next Take.
    --address->running;
    --kind->running;
  }
}

HandlerPool::Load HandlerPool::CurrentLoad() {
  std::lock_guard<std::mutex> lock(mutex_);
  Load load;
  load.queued = queue_.size();
  load.running = running_;
  load.threads = threadCount_;
  if (load.threads && running_ >= load.threads) load.fullSince = lastChange_;
  return load;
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
    queued_.store(queue_.size(), std::memory_order_relaxed);
  }
  for (Job& job : late) job.refuse(false);
}

void HandlerPool::Cancel(uint64_t id) {
  Job cancelled;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found =
        std::find_if(queue_.begin(), queue_.end(), [id](const Queued& queued) { return queued.job.id == id; });
    if (id == 0 || found == queue_.end()) return;
    cancelled = std::move(found->job);
    queue_.erase(found);
    queued_.store(queue_.size(), std::memory_order_relaxed);
  }
  cancelled.refuse(true);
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
