/*
 * Passes and tasks take the same process-wide tenant lock table, so a held tenant is refused here
 * at once.
 */
#include "connector/internal/reconcile/tenant_lock.h"

namespace reconcile {

std::optional<provisioning::TenantLocks::Guard> TryLockTenant(const uuidx::UUID& tenant) {
  return provisioning::TenantLocks::Process().TryLock(tenant);
}

}  // namespace reconcile
