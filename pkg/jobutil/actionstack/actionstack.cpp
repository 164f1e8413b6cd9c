/*
 * Keeps a mutex-guarded list of masked actions. Push adds at the end, and Run walks a copy of the
 * list from the end, so the newest action runs first.
 */
#include "pkg/jobutil/actionstack/actionstack.h"

#include <utility>

namespace actionstack {

void Stack::Push(BitMask mask, Action action) {
  std::lock_guard lock(mu_);
  items_.push_back(Item{std::move(action), mask});
}

void Stack::Run(const core::Context& ctx, BitMask mask) const {
  std::vector<Item> snapshot;
  {
    std::lock_guard lock(mu_);
    // Actions run on a copy after the lock is released, so an action can Push without deadlocking
    // on the mutex, and whatever it pushes is not in this run.
    snapshot = items_;
  }
  for (auto it = snapshot.rbegin(); it != snapshot.rend(); ++it) {
    // An action runs when the two masks share a bit: pushed with 0b11, it runs for 0b01 because
    // 0b11 & 0b01 is 1. Empty actions are skipped.
    if ((it->mask & mask) != 0 && it->action) it->action(ctx);
  }
}

}  // namespace actionstack
