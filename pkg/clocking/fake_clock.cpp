/*
 * A clock whose time moves only when Advance is called. One Queue holds every pending callback,
 * keyed by due time and id, with an index from id for cancelling. Advance runs due callbacks in
 * deadline order, with now set to each one's deadline. Sleeps shares that queue but tags each
 * entry with the thread that sleeps, which is how BlockUntilAsleep knows when a given thread
 * wakes. Every change notifies one condition variable that the blocking helpers wait on, and Wake
 * notifies it too, so a caller's stop predicate is checked again.
 */
#include "pkg/clocking/fake_clock.h"

namespace clocking {

class FakeClock::Queue final : public Scheduler {
 public:
  explicit Queue(Time start) : now_(start) {}

  uint64_t Schedule(Duration d, std::function<void()> f) override {
    // The default thread id marks an ordinary timer, which is not a sleep.
    return Add(d, std::move(f), std::thread::id());
  }

  // Schedules the end of a sleep of `sleeper` (the calling thread of a Sleep).
  uint64_t Add(Duration d, std::function<void()> f, std::thread::id sleeper) {
    std::lock_guard lock(mu_);
    // Ids start at 1 and break ties between equal due times, so entries with the same deadline run
    // in the order they were scheduled.
    uint64_t id = next_id_++;
    Time due = now_ + d;
    queue_.emplace(Key{due, id}, Entry{std::move(f), sleeper});
    index_.emplace(id, due);
    cv_.notify_all();
    return id;
  }

  bool Cancel(uint64_t id) override {
    // Declared before the lock so that the dropped callback is destroyed after mu_ is released.
    // Otherwise a capture whose destructor calls the clock would deadlock on it.
    std::function<void()> dropped;
    std::lock_guard lock(mu_);
    auto it = index_.find(id);
    // An id that has already fired or been cancelled is not in the index, which is why a second
    // Stop returns false.
    if (it == index_.end()) return false;
    auto q = queue_.find(Key{it->second, id});
    dropped = std::move(q->second.f);
    queue_.erase(q);
    index_.erase(it);
    cv_.notify_all();
    return true;
  }

  Time Now() {
    std::lock_guard lock(mu_);
    return now_;
  }

  void Advance(Duration d) {
    std::unique_lock lock(mu_);
    // The target is fixed once, so callbacks that schedule inside the window still run in this
    // call. Example: timers at 1s, 2s and 3s with Advance(2500ms) run the first two, and now ends
    // at start+2.5s.
    const Time target = now_ + d;
    while (!queue_.empty() && queue_.begin()->first.first <= target) {
      auto first = queue_.begin();
      // An entry due at or before now (scheduled with d <= 0) runs without moving time backwards.
      if (first->first.first > now_) now_ = first->first.first;
      std::function<void()> f = std::move(first->second.f);
      index_.erase(first->first.second);
      queue_.erase(first);
      cv_.notify_all();
      // The callback runs unlocked, so it may call Now, AfterFunc or Cancel on this clock.
      lock.unlock();
      f();
      // Destroys the callback's captures before the lock is taken again.
      f = nullptr;
      lock.lock();
    }
    if (target > now_) now_ = target;
    cv_.notify_all();
  }

  size_t Pending() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

  // Used to wait until a sleeping thread has registered its timer before time is advanced.
  void BlockUntil(size_t n) const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return queue_.size() >= n; });
  }

  // Waits for an entry due within `horizon` of now and returns the time left until the earliest
  // one, or zero if it is already due.
  Duration BlockUntilDueWithin(Duration horizon) const {
    std::unique_lock lock(mu_);
    cv_.wait(lock,
             [&] { return !queue_.empty() && queue_.begin()->first.first <= now_ + horizon; });
    return UntilLocked(queue_.begin()->first.first);
  }

  std::optional<Duration> BlockUntilAsleep(std::thread::id thread,
                                           const std::function<bool()>& stop) const {
    std::unique_lock lock(mu_);
    std::optional<Time> due;
    cv_.wait(lock, [&] {
      if (stop()) return true;
      // The queue is in deadline order: the first entry of the thread is its sleep's end.
      for (const auto& [key, entry] : queue_) {
        if (entry.sleeper == thread) {
          due = key.first;
          return true;
        }
      }
      return false;
    });
    if (!due) return std::nullopt;
    return UntilLocked(*due);
  }

  std::optional<Duration> BlockUntilAnyAsleep(const std::function<bool()>& stop) const {
    std::unique_lock lock(mu_);
    std::optional<Time> due;
    cv_.wait(lock, [&] {
      if (stop()) return true;
      for (const auto& [key, entry] : queue_) {
        // Any tagged entry is a sleep. Because the queue is ordered, the first one found ends
        // soonest.
        if (entry.sleeper != std::thread::id()) {
          due = key.first;
          return true;
        }
      }
      return false;
    });
    if (!due) return std::nullopt;
    return UntilLocked(*due);
  }

  void Wake() {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }

 private:
  using Key = std::pair<Time, uint64_t>;
  struct Entry {
    std::function<void()> f;
    std::thread::id sleeper;  // not a thread for an ordinary timer
  };

  // Overdue entries report zero rather than a negative wait.
  Duration UntilLocked(Time due) const {
    const Duration until = due - now_;
    return until > Duration::zero() ? until : Duration::zero();
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Time now_;
  std::map<Key, Entry> queue_;
  // Maps an id to its due time, so Cancel can find the queue key from the id alone.
  std::map<uint64_t, Time> index_;
  uint64_t next_id_ = 1;
};

// The scheduler of sleep timers: marks each entry with the thread that scheduled it, which is
// the sleeping one (a sleep's timer is made and started in the thread that sleeps).
class FakeClock::Sleeps final : public Scheduler {
 public:
  explicit Sleeps(Queue* q) : q_(q) {}
  // A sleep timer is started in the thread that sleeps, so the calling thread's id is the sleeper.
  uint64_t Schedule(Duration d, std::function<void()> f) override {
    return q_->Add(d, std::move(f), std::this_thread::get_id());
  }
  bool Cancel(uint64_t id) override { return q_->Cancel(id); }

 private:
  Queue* q_;
};

FakeClock::FakeClock() : FakeClock(Time(std::chrono::seconds(1767225600))) {}
FakeClock::FakeClock(Time start)
    : queue_(std::make_unique<Queue>(start)), sleeps_(std::make_unique<Sleeps>(queue_.get())) {}
FakeClock::~FakeClock() = default;

core::Signal FakeClock::After(Duration d) { return MakeAfter(queue_.get(), d); }
std::unique_ptr<Timer> FakeClock::AfterFunc(Duration d, std::function<void()> f) {
  return MakeTimer(queue_.get(), d, std::move(f));
}
std::unique_ptr<Ticker> FakeClock::NewTicker(Duration d) { return MakeTicker(queue_.get(), d); }
std::unique_ptr<Timer> FakeClock::NewTimer(Duration d) {
  return MakeTimer(queue_.get(), d, nullptr);
}
std::unique_ptr<Timer> FakeClock::NewSleepTimer(Duration d) {
  return MakeTimer(sleeps_.get(), d, nullptr);
}
Time FakeClock::Now() { return queue_->Now(); }
void FakeClock::Advance(Duration d) { queue_->Advance(d); }
size_t FakeClock::Pending() const { return queue_->Pending(); }
void FakeClock::BlockUntil(size_t n) const { queue_->BlockUntil(n); }
Duration FakeClock::BlockUntilDueWithin(Duration horizon) const {
  return queue_->BlockUntilDueWithin(horizon);
}
std::optional<Duration> FakeClock::BlockUntilAsleep(std::thread::id thread,
                                                    const std::function<bool()>& stop) const {
  return queue_->BlockUntilAsleep(thread, stop);
}
std::optional<Duration> FakeClock::BlockUntilAnyAsleep(const std::function<bool()>& stop) const {
  return queue_->BlockUntilAnyAsleep(stop);
}
void FakeClock::Wake() { queue_->Wake(); }

}  // namespace clocking
