#include "connector/internal/provisioning/tenant_locks.h"

namespace provisioning {

TenantLocks::Guard::Guard(Guard&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), tenant_(other.tenant_) {}

TenantLocks::Guard::~Guard() {
  if (owner_ != nullptr) owner_->Release(tenant_);
}

TenantLocks& TenantLocks::Process() {
  static TenantLocks locks;
  return locks;
}

core::Result<TenantLocks::Guard> TenantLocks::Lock(const core::Context& ctx,
                                                   const uuidx::UUID& tenant) {
  // The end of the context wakes the waiters; taking the mutex first orders the wake-up after
  // a waiter's check of the context, so none is missed.
  auto wake = ctx.Done().OnFire([this] {
    std::lock_guard lock(mu_);
    released_.notify_all();
  });
  std::unique_lock lock(mu_);
  ++waiting_[tenant];
  released_.wait(lock, [&] { return !held_.contains(tenant) || ctx.Done().Fired(); });
  if (--waiting_[tenant] == 0) waiting_.erase(tenant);
  if (held_.contains(tenant)) return ctx.Err();
  held_.insert(tenant);
  return Guard(this, tenant);
}

std::optional<TenantLocks::Guard> TenantLocks::TryLock(const uuidx::UUID& tenant) {
  std::lock_guard lock(mu_);
  if (!held_.insert(tenant).second) return std::nullopt;
  return Guard(this, tenant);
}

size_t TenantLocks::Waiting(const uuidx::UUID& tenant) {
  std::lock_guard lock(mu_);
  auto it = waiting_.find(tenant);
  return it == waiting_.end() ? 0 : it->second;
}

void TenantLocks::Release(const uuidx::UUID& tenant) {
  std::lock_guard lock(mu_);
  held_.erase(tenant);
  released_.notify_all();
}

}  // namespace provisioning
