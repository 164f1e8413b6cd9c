// Event: a one-shot signal that any number of waiters can wait for.
#pragma once

#include <atomic>

#include "pkg/core/context.h"
#include "pkg/core/signal.h"

namespace syncx {

class Event {
 public:
  // The first call sets the event; later calls do nothing. Safe from any thread.
  void Set();
  bool IsSet() const { return signaled_.load() == 1; }
  // None once the event is set; the context's error when it ends first.
  core::Error Wait(const core::Context& ctx) const;
  // Fires when the event is set.
  const core::Signal& Done() const { return ch_; }

 private:
  core::Signal ch_;
  std::atomic<int32_t> signaled_{0};
};

}  // namespace syncx
