// TryLockTenant: how a repair pass takes a tenant. Tenant tasks and passes share the process's
// tenant locks, so a pass never works on a tenant while a task changes it. A pass does not wait
// for a task (a provisioning may hold its tenant for many minutes): it skips the busy tenant
// with kTenantBusy as the reason and reports its result incomplete, so the tenant is repaired
// at the next run.
//
//   auto held = reconcile::TryLockTenant(tenant.uuid);
//   if (!held) {
//     result.skipped.push_back({tenant.uuid.String(), std::string(reconcile::kTenantBusy)});
//     continue;
//   }
#pragma once

#include <optional>
#include <string_view>

#include "connector/internal/provisioning/tenant_locks.h"
#include "pkg/uuidx/uuid.h"

namespace reconcile {

// The reason a busy tenant is skipped with.
inline constexpr std::string_view kTenantBusy = "tenant busy";

// Holds `tenant` for the pass until the guard goes; nothing when a task or another pass holds
// it.
std::optional<provisioning::TenantLocks::Guard> TryLockTenant(const uuidx::UUID& tenant);

}  // namespace reconcile
