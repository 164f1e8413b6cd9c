#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "pkg/clocking/clock.h"
#include "pkg/clocking/scheduler.h"

namespace clocking {
namespace {

// The process-wide timer service of the real clock: one thread that runs due callbacks in
// deadline order. It starts with the first timer and is joined at process exit.
class TimerService final : public Scheduler {
 public:
  ~TimerService() override {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

  uint64_t Schedule(Duration d, std::function<void()> f) override {
    auto due = std::chrono::steady_clock::now() + d;
    std::lock_guard lock(mu_);
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    uint64_t id = next_id_++;
    auto it = queue_.emplace(Key{due, id}, std::move(f)).first;
    index_.emplace(id, due);
    if (it == queue_.begin() && due < sleeps_until_) cv_.notify_all();
    return id;
  }

  bool Cancel(uint64_t id) override {
    std::function<void()> dropped;
    std::lock_guard lock(mu_);
    auto it = index_.find(id);
    if (it == index_.end()) return false;
    auto q = queue_.find(Key{it->second, id});
    dropped = std::move(q->second);
    queue_.erase(q);
    index_.erase(it);
    return true;
  }

 private:
  using Key = std::pair<std::chrono::steady_clock::time_point, uint64_t>;

  void Run() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      const auto now = std::chrono::steady_clock::now();
      if (!queue_.empty() && queue_.begin()->first.first <= now) {
        auto first = queue_.begin();
        std::function<void()> f = std::move(first->second);
        index_.erase(first->first.second);
        queue_.erase(first);
        lock.unlock();
        f();
        f = nullptr;
        lock.lock();
        continue;
      }
      // Sleep until the first entry is due, or until an earlier wake-up already planned for an
      // entry cancelled since: keeping it means that new entries due later (the usual far-off
      // call time-outs, mostly cancelled soon) need no wake-up of the thread each.
      if (sleeps_until_ <= now) sleeps_until_ = kNever;
      if (!queue_.empty()) sleeps_until_ = std::min(sleeps_until_, queue_.begin()->first.first);
      if (sleeps_until_ == kNever) {
        cv_.wait(lock);
      } else {
        cv_.wait_until(lock, sleeps_until_);
      }
    }
  }

  static constexpr auto kNever = std::chrono::steady_clock::time_point::max();

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::function<void()>> queue_;
  std::map<uint64_t, std::chrono::steady_clock::time_point> index_;
  uint64_t next_id_ = 1;
  // When the sleeping thread wakes next; a new entry due earlier wakes it at once.
  std::chrono::steady_clock::time_point sleeps_until_ =
      std::chrono::steady_clock::time_point::min();
  bool stop_ = false;
  std::thread thread_;
};

class RealClock final : public Clock {
 public:
  core::Signal After(Duration d) override { return MakeAfter(&service_, d); }
  std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> f) override {
    return MakeTimer(&service_, d, std::move(f));
  }
  std::unique_ptr<Ticker> NewTicker(Duration d) override { return MakeTicker(&service_, d); }
  std::unique_ptr<Timer> NewTimer(Duration d) override { return MakeTimer(&service_, d, nullptr); }
  Time Now() override { return std::chrono::system_clock::now(); }

 private:
  TimerService service_;
};

}  // namespace

Clock* Real() {
  static RealClock clock;
  return &clock;
}

}  // namespace clocking
