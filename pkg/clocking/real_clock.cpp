#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/clocking/clock.h"
#include "pkg/clocking/scheduler.h"

namespace clocking {
namespace {

// The process-wide timer service of the real clock: one thread that runs due callbacks in
// deadline order. It starts with the first timer and is joined at process exit.
//
// Most timers are call time-outs, armed and cancelled within one call. An entry lives in a
// reused slot; the deadline order is a binary heap of (due, sequence, slot, generation) in one
// vector. Cancel frees the slot at once and leaves its heap item behind, recognised as stale by
// the slot's generation; stale items are dropped when they reach the top, or all at once when
// they outnumber the live ones. So arming and cancelling a timer allocates nothing once the
// vectors have grown.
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
    uint32_t slot;
    if (free_.empty()) {
      slot = static_cast<uint32_t>(slots_.size());
      slots_.emplace_back();
    } else {
      slot = free_.back();
      free_.pop_back();
    }
    Slot& s = slots_[slot];
    s.f = std::move(f);
    s.live = true;
    const uint64_t seq = next_seq_++;
    heap_.push_back(Item{due, seq, slot, s.generation});
    std::push_heap(heap_.begin(), heap_.end(), Later);
    ++live_;
    if (heap_.front().seq == seq && due < sleeps_until_) cv_.notify_all();
    return (static_cast<uint64_t>(s.generation) << 32) | slot;
  }

  bool Cancel(uint64_t id) override {
    std::function<void()> dropped;  // destroyed after the lock is released
    std::lock_guard lock(mu_);
    const auto slot = static_cast<uint32_t>(id & 0xffffffffu);
    const auto generation = static_cast<uint32_t>(id >> 32);
    if (slot >= slots_.size()) return false;
    Slot& s = slots_[slot];
    if (!s.live || s.generation != generation) return false;
    dropped = Free(slot);
    ++stale_;
    if (stale_ > kCompactAbove && stale_ > 2 * live_) Compact();
    return true;
  }

 private:
  struct Slot {
    std::function<void()> f;
    // Starts at 1 so that no id is 0; moves on each time the slot is freed.
    uint32_t generation = 1;
    bool live = false;
  };
  struct Item {
    std::chrono::steady_clock::time_point due;
    uint64_t seq;  // entries due at the same time run in the order they were scheduled
    uint32_t slot;
    uint32_t generation;
  };
  // The heap's order: the item due first (then scheduled first) on top.
  static bool Later(const Item& a, const Item& b) {
    return a.due != b.due ? a.due > b.due : a.seq > b.seq;
  }
  bool Stale(const Item& i) const {
    const Slot& s = slots_[i.slot];
    return !s.live || s.generation != i.generation;
  }
  std::function<void()> Free(uint32_t slot) {
    Slot& s = slots_[slot];
    std::function<void()> f = std::move(s.f);
    s.f = nullptr;
    s.live = false;
    ++s.generation;
    if (s.generation == 0) s.generation = 1;
    free_.push_back(slot);
    --live_;
    return f;
  }
  void Compact() {
    std::erase_if(heap_, [this](const Item& i) { return Stale(i); });
    std::make_heap(heap_.begin(), heap_.end(), Later);
    stale_ = 0;
  }
  // Drops the stale items on top of the heap.
  void DropStaleTop() {
    while (!heap_.empty() && Stale(heap_.front())) {
      std::pop_heap(heap_.begin(), heap_.end(), Later);
      heap_.pop_back();
      if (stale_ > 0) --stale_;
    }
  }

  void Run() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      const auto now = std::chrono::steady_clock::now();
      DropStaleTop();
      if (!heap_.empty() && heap_.front().due <= now) {
        const uint32_t slot = heap_.front().slot;
        std::pop_heap(heap_.begin(), heap_.end(), Later);
        heap_.pop_back();
        std::function<void()> f = Free(slot);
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
      if (!heap_.empty()) sleeps_until_ = std::min(sleeps_until_, heap_.front().due);
      if (sleeps_until_ == kNever) {
        cv_.wait(lock);
      } else {
        cv_.wait_until(lock, sleeps_until_);
      }
    }
  }

  static constexpr auto kNever = std::chrono::steady_clock::time_point::max();
  // Below this many stale items the heap is not compacted.
  static constexpr size_t kCompactAbove = 64;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Slot> slots_;
  std::vector<uint32_t> free_;
  std::vector<Item> heap_;
  size_t live_ = 0;
  size_t stale_ = 0;  // items in the heap whose entry was cancelled
  uint64_t next_seq_ = 0;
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
