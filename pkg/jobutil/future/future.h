// Future: a value that one worker resolves and any number of others wait for.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/syncx/event.h"

namespace future {

template <class T>
class Future {
 public:
  struct Outcome {
    std::optional<T> value;  // empty when nothing was stored yet
    core::Error err;         // the context's error when it ended before the resolve
  };

  // Stores `value` and wakes the waiters; a later resolve replaces the stored value.
  void Resolve(T value) {
    {
      std::lock_guard lock(mu_);
      value_ = std::move(value);
    }
    event_.Set();
  }

  // Waits until the future is resolved or `ctx` ends.
  Outcome Wait(const core::Context& ctx) const {
    core::Error err = event_.Wait(ctx);
    std::lock_guard lock(mu_);
    return Outcome{value_, std::move(err)};
  }

 private:
  syncx::Event event_;  // set once, at the first resolve
  mutable std::mutex mu_;
  std::optional<T> value_;
};

}  // namespace future
