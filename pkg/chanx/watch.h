// Watch: a one-shot readiness signal armed on a queue. Destroying or resetting it withdraws it,
// so a loop that arms fresh watches on every turn leaves nothing behind on queues that stay
// quiet.
#pragma once

#include <functional>

#include "pkg/core/signal.h"

namespace chanx {

class Watch {
 public:
  // No watch: signal() is nullptr, which core::WaitAny skips.
  Watch() = default;
  // `withdraw` (may be empty) removes the armed signal from its queue.
  Watch(core::Signal signal, std::function<void()> withdraw);
  Watch(Watch&& other) noexcept;
  Watch& operator=(Watch&& other) noexcept;
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  ~Watch();

  // The signal to wait on, or nullptr for no watch.
  const core::Signal* signal() const { return armed_ ? &signal_ : nullptr; }

  void Reset();

 private:
  core::Signal signal_;
  std::function<void()> withdraw_;
  bool armed_ = false;
};

}  // namespace chanx
