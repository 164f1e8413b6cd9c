// Trigger: a one-slot wake-up. Notify never blocks and coalesces: any number of notifications
// before a Wait count as one.
#pragma once

#include <condition_variable>
#include <mutex>

#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace chanx {

class Trigger {
 public:
  void Notify();
  // Takes the pending notification; waits for one when none is pending. The context's error
  // when it ends first.
  core::Error Wait(const core::Context& ctx);
  // Takes the pending notification if there is one.
  bool TryTake();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
};

}  // namespace chanx
