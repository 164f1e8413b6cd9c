/*
 * Makes a child context that also ends at a deadline on a given clock. If the parent ends no
 * later, it returns a plain cancellable child. Otherwise a clock timer expires the child at the
 * deadline, or the child expires at once if the deadline has already passed.
 */
#include "pkg/clocking/deadline.h"

namespace clocking {

core::WithCancelResult WithDeadline(const core::Context& parent, Time deadline, Clock* clock) {
  // A parent deadline equal to the new one also takes this path, so no timer is armed.
  if (auto pd = parent.Deadline(); pd && *pd <= deadline) return core::WithCancel(parent);
  if (clock == nullptr) clock = Real();
  core::WithExpiryResult res = core::WithExpiry(parent, deadline);
  const Duration left = deadline - clock->Now();
  if (left <= Duration::zero()) {
    res.expire();
    return {res.ctx, res.cancel};
  }
  res.keep(std::shared_ptr<Timer>(clock->AfterFunc(left, res.expire)));
  return {res.ctx, res.cancel};
}

core::WithCancelResult WithTimeout(const core::Context& parent, Duration timeout, Clock* clock) {
  if (clock == nullptr) clock = Real();
  return WithDeadline(parent, clock->Now() + timeout, clock);
}

}  // namespace clocking
