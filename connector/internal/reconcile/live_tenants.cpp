#include "connector/internal/reconcile/live_tenants.h"

#include <utility>

#include "connector/internal/database/sentinels.h"

namespace reconcile {

bool IsLive(const database::Tenant& tenant) {
  return tenant.status == database::TenantStatus::kProvisioned ||
         tenant.status == database::TenantStatus::kProvisioning;
}

core::Result<std::vector<database::Tenant>> ListTenants(const core::Context& ctx, const Deps& deps,
                                                        int64_t registration_id) {
  std::vector<database::Tenant> rows;
  core::Error err = deps.db->WithTx(ctx, [&](const core::Context& ctx, database::Executor& ex) {
    rows.clear();
    core::Error failed;
    deps.db->Tenants().ListByRegistrationID(ctx, ex, registration_id,
                                            [&](const database::Tenant& t, const core::Error& e) {
                                              if (e) {
                                                failed = e;
                                                return false;
                                              }
                                              rows.push_back(t);
                                              return true;
                                            });
    return failed;
  });
  if (err) return err;
  return rows;
}

core::Result<std::optional<database::Tenant>> ReadTenant(const core::Context& ctx, const Deps& deps,
                                                         const uuidx::UUID& tenant) {
  std::optional<database::Tenant> row;
  core::Error err = deps.db->WithTx(ctx, [&](const core::Context& ctx, database::Executor& ex) {
    auto got = deps.db->Tenants().Get(ctx, ex, tenant);
    if (got.ok()) {
      row = std::move(*got);
      return core::Error();
    }
    if (core::Is(got.error(), database::kTenantNotFound)) return core::Error();
    return got.error();
  });
  if (err) return err;
  return row;
}

}  // namespace reconcile
