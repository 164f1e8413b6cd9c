// Chan<T>: a bounded blocking queue with close. Capacity 0 is a hand-over: Push returns only
// once a receiver has taken the value. Pushes and pops end promptly when their context ends.
// A receiver that waits on several things at once (other queues, context ends, timers) takes
// a readiness watch of each queue, waits for the first signal with core::WaitAny and then
// polls the queue it names.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "pkg/chanx/watch.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/result.h"

namespace chanx {

// "channel closed": a push after Close, or a pop from a closed and drained queue.
extern const core::Error kClosed;

template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity = 0) : cap_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Blocks until the value is queued (or, with capacity 0, taken by a receiver). kClosed when
  // the queue is or gets closed first; the context's error when it ends first. The value is
  // not delivered when an error is returned.
  core::Error Push(const core::Context& ctx, T value) {
    auto wake = WakeOn(ctx);
    std::unique_lock lock(mu_);
    if (cap_ > 0) {
      cv_.wait(lock, [&] { return closed_ || items_.size() < cap_ || ctx.Done().Fired(); });
      if (closed_) return kClosed;
      if (items_.size() >= cap_) return ctx.Err();
      items_.push_back(std::make_shared<Slot>(std::move(value)));
      cv_.notify_all();
      FireWatches(lock);
      return {};
    }
    auto slot = std::make_shared<Slot>(std::move(value));
    items_.push_back(slot);
    cv_.notify_all();
    FireWatches(lock);
    cv_.wait(lock, [&] { return slot->taken || closed_ || ctx.Done().Fired(); });
    if (slot->taken) return {};
    Withdraw(slot);
    return closed_ ? kClosed : ctx.Err();
  }

  // Queues the value only when that needs no waiting (with capacity 0: never). False when not
  // queued (full or closed).
  bool TryPush(T value) {
    std::unique_lock lock(mu_);
    if (closed_ || items_.size() >= cap_) return false;
    items_.push_back(std::make_shared<Slot>(std::move(value)));
    cv_.notify_all();
    FireWatches(lock);
    return true;
  }

  // Blocks until a value is available. kClosed once the queue is closed and drained; the
  // context's error when it ends first.
  core::Result<T> Pop(const core::Context& ctx) {
    auto wake = WakeOn(ctx);
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !items_.empty() || closed_ || ctx.Done().Fired(); });
    if (!items_.empty()) return Take();
    if (closed_) return kClosed;
    return ctx.Err();
  }

  // A value when one is available at once (with capacity 0: when a sender waits).
  std::optional<T> TryPop() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    return Take();
  }

  // Pop without waiting, for use after a watch fired: a value when one is available, kClosed
  // once the queue is closed and drained, nullopt when neither (another receiver may have
  // been first; then watch again).
  std::optional<core::Result<T>> Poll() {
    std::lock_guard lock(mu_);
    if (!items_.empty()) return core::Result<T>(Take());
    if (closed_) return core::Result<T>(kClosed);
    return std::nullopt;
  }

  // A watch whose signal fires once a Poll would not come back empty: a value is queued (or a
  // hand-over sender waits) or the queue is closed. Fired at once when that is so now. The
  // watch must not outlive the queue; destroying it withdraws it.
  Watch Ready() {
    core::Signal signal;
    std::unique_lock lock(mu_);
    if (!items_.empty() || closed_) {
      lock.unlock();
      signal.Fire();
      return Watch(std::move(signal), nullptr);
    }
    const uint64_t id = next_watch_++;
    watches_.emplace(id, signal);
    return Watch(std::move(signal), [this, id] {
      std::lock_guard lock(mu_);
      watches_.erase(id);
    });
  }

  // No more pushes; queued values can still be popped. Waiting hand-over senders fail with
  // kClosed. Closing again does nothing.
  void Close() {
    std::unique_lock lock(mu_);
    closed_ = true;
    cv_.notify_all();
    FireWatches(lock);
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  struct Slot {
    explicit Slot(T v) : value(std::move(v)) {}
    T value;
    bool taken = false;
  };

  core::Signal::Registration WakeOn(const core::Context& ctx) {
    return ctx.Done().OnFire([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
  }

  // Fires and drops the armed watches. Their signals run callbacks of the waiters' choosing,
  // so they fire with the lock released; `lock` is held again on return.
  void FireWatches(std::unique_lock<std::mutex>& lock) {
    if (watches_.empty()) return;
    std::map<uint64_t, core::Signal> fire;
    fire.swap(watches_);
    lock.unlock();
    for (const auto& [id, signal] : fire) signal.Fire();
    lock.lock();
  }

  T Take() {
    std::shared_ptr<Slot> slot = std::move(items_.front());
    items_.pop_front();
    slot->taken = true;
    cv_.notify_all();
    return std::move(slot->value);
  }

  void Withdraw(const std::shared_ptr<Slot>& slot) {
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (*it == slot) {
        items_.erase(it);
        return;
      }
    }
  }

  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Slot>> items_;
  bool closed_ = false;
  std::map<uint64_t, core::Signal> watches_;
  uint64_t next_watch_ = 0;
};

}  // namespace chanx
