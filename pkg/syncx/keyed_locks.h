// KeyedLocks: one holder per key at a time; holders of different keys never wait for each
// other. A held key is released when its Held handle goes.
//
//   syncx::KeyedLocks<std::string> locks;
//   auto held = locks.Lock(ctx, "name");       // waits; the context's error when it ends first
//   if (!held.ok()) return held.error();
//   if (auto h = locks.TryLock("name")) ...     // nothing when the key is held
#pragma once

#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "pkg/core/context.h"
#include "pkg/core/result.h"

namespace syncx {

template <class Key>
class KeyedLocks {
 public:
  class [[nodiscard]] Held {
   public:
    Held(Held&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), key_(std::move(other.key_)) {}
    Held& operator=(Held&&) = delete;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
      if (owner_ != nullptr) owner_->Release(key_);
    }

   private:
    friend class KeyedLocks;
    Held(KeyedLocks* owner, Key key) : owner_(owner), key_(std::move(key)) {}
    KeyedLocks* owner_;
    Key key_;
  };

  KeyedLocks() = default;
  KeyedLocks(const KeyedLocks&) = delete;
  KeyedLocks& operator=(const KeyedLocks&) = delete;

  // Holds `key` when nobody does; nothing when someone does.
  std::optional<Held> TryLock(const Key& key) {
    std::lock_guard lock(mu_);
    if (!held_.insert(key).second) return std::nullopt;
    return Held(this, key);
  }

  // Waits until nobody holds `key`, then holds it. The context's error when it ends first.
  core::Result<Held> Lock(const core::Context& ctx, const Key& key) {
    // The end of the context wakes the waiters; taking the mutex first orders the wake-up
    // after a waiter's check of the context, so none is missed.
    auto wake = ctx.Done().OnFire([this] {
      std::lock_guard lock(mu_);
      released_.notify_all();
    });
    std::unique_lock lock(mu_);
    ++waiting_[key];
    released_.wait(lock, [&] { return !held_.contains(key) || ctx.Done().Fired(); });
    if (--waiting_[key] == 0) waiting_.erase(key);
    if (held_.contains(key)) return ctx.Err();
    held_.insert(key);
    return Held(this, key);
  }

  // How many Lock calls wait for `key` now.
  std::size_t Waiting(const Key& key) {
    std::lock_guard lock(mu_);
    auto it = waiting_.find(key);
    return it == waiting_.end() ? 0 : it->second;
  }

 private:
  void Release(const Key& key) {
    std::lock_guard lock(mu_);
    held_.erase(key);
    released_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable released_;
  std::set<Key> held_;
  std::map<Key, std::size_t> waiting_;
};

}  // namespace syncx
