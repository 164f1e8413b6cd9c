/*
 * Implements Trigger with one pending flag under a mutex: Notify sets it, Wait and TryTake clear
 * it, and a context-end callback wakes Wait.
 */
#include "pkg/chanx/trigger.h"

namespace chanx {

void Trigger::Notify() {
  std::lock_guard lock(mu_);
  pending_ = true;
  cv_.notify_all();
}

core::Error Trigger::Wait(const core::Context& ctx) {
  auto reg = ctx.Done().OnFire([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return pending_ || ctx.Done().Fired(); });
  if (!pending_) return ctx.Err();
  pending_ = false;
  return {};
}

bool Trigger::TryTake() {
  std::lock_guard lock(mu_);
  bool was = pending_;
  pending_ = false;
  return was;
}

}  // namespace chanx
