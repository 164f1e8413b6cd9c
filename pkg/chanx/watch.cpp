/*
 * Implements Watch's ownership of its withdraw callback. Moves transfer the callback and the armed
 * flag and leave the source disarmed; Reset or destruction runs the callback at most once.
 */
#include "pkg/chanx/watch.h"

#include <utility>

namespace chanx {

Watch::Watch(core::Signal signal, std::function<void()> withdraw)
    : signal_(std::move(signal)), withdraw_(std::move(withdraw)), armed_(true) {}

Watch::Watch(Watch&& other) noexcept
    : signal_(other.signal_),
      withdraw_(std::exchange(other.withdraw_, nullptr)),
      armed_(std::exchange(other.armed_, false)) {}

Watch& Watch::operator=(Watch&& other) noexcept {
  if (this != &other) {
    Reset();
    signal_ = other.signal_;
    withdraw_ = std::exchange(other.withdraw_, nullptr);
    armed_ = std::exchange(other.armed_, false);
  }
  return *this;
}

Watch::~Watch() { Reset(); }

void Watch::Reset() {
  // withdraw_ is cleared before the call, so a second Reset, or the destructor after a Reset, does
  // nothing.
  if (withdraw_) std::exchange(withdraw_, nullptr)();
  armed_ = false;
}

}  // namespace chanx
