/*
 * Backs TenantLocks with the process's keyed locks. Each Guard owns one held key. Its destructor
 * frees the key first and then calls released, which drains the callbacks that WhenReleased queued
 * for that tenant under watch_mu_.
 */
#include "connector/internal/provisioning/tenant_locks.h"

#include <utility>

namespace provisioning {

TenantLocks::Guard::~Guard() {
  // A moved-from guard has an empty held_ and a null owner_, so its end lets nothing go and runs
  // nothing.
  if (!held_) return;
  // Let go before the callbacks run, so a callback that calls TryLock finds the tenant free unless
  // another thread took it first.
  held_.reset();
  owner_->released(tenant_);
}

TenantLocks& TenantLocks::Process() {
  static TenantLocks locks;
  return locks;
}

core::Result<TenantLocks::Guard> TenantLocks::Lock(const core::Context& ctx,
                                                   const uuidx::UUID& tenant) {
  auto held = locks_.Lock(ctx, tenant);
  if (!held.ok()) return held.error();
  return Guard(this, tenant, std::move(*held));
}

std::optional<TenantLocks::Guard> TenantLocks::TryLock(const uuidx::UUID& tenant) {
  auto held = locks_.TryLock(tenant);
  if (!held) return std::nullopt;
  return Guard(this, tenant, std::move(*held));
}

void TenantLocks::WhenReleased(const uuidx::UUID& tenant, std::function<void()> fn) {
  std::lock_guard lock(watch_mu_);
  watchers_[tenant].push_back(std::move(fn));
}

void TenantLocks::released(const uuidx::UUID& tenant) {
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lock(watch_mu_);
    auto it = watchers_.find(tenant);
    if (it == watchers_.end()) return;
    due = std::move(it->second);
    watchers_.erase(it);
  }
  // Run after watch_mu_ is released, because a callback's own guard ends by locking it again in
  // released.
  for (const auto& fn : due) fn();
}

}  // namespace provisioning
