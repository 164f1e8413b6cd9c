/*
 * Helpers every repair pass uses to choose tenants and registrations. ListTenants and ReadTenant
 * each read in a transaction of their own; TakeTenant first tries the tenant lock and only then
 * reads the row again, so a pass never acts on a row a running task still holds.
 * StartRegistrationPass loads the configuration before listing registrations, so an unprovisioned
 * domain ends the pass before any registration is read.
 */
#include "connector/internal/reconcile/live_tenants.h"

#include <utility>
#include <vector>

#include "connector/internal/database/sentinels.h"
#include "connector/internal/reconcile/load_configuration.h"
#include "connector/internal/reconcile/tenant_lock.h"
#include "pkg/logcore/context.h"

namespace reconcile {

bool IsLive(const database::Tenant& tenant) {
  return tenant.status == database::TenantStatus::kProvisioned ||
         tenant.status == database::TenantStatus::kProvisioning;
}

core::Result<std::vector<database::Tenant>> ListTenants(const core::Context& ctx, const Deps& deps,
                                                        int64_t registration_id) {
  std::vector<database::Tenant> rows;
  core::Error err = deps.db->WithTx(ctx, [&](const core::Context& ctx, database::Executor& ex) {
    // Each run of the callback starts from an empty list.
    rows.clear();
    core::Error failed;
    deps.db->Tenants().ListByRegistrationID(ctx, ex, registration_id,
                                            [&](const database::Tenant& t, const core::Error& e) {
                                              // The first error stops the listing (returning
                                              // false) and becomes the transaction's error;
                                              // otherwise each row is kept and listing goes on.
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
    // Not found is no error: the empty optional makes TakeTenant report kGone.
    if (core::Is(got.error(), database::kTenantNotFound)) return core::Error();
    return got.error();
  });
  if (err) return err;
  return row;
}

TakenTenant TakeTenant(const core::Context& ctx, const Deps& deps, const uuidx::UUID& tenant) {
  // Starts as kBusy; when the lock is held elsewhere the guard is empty and the tenant is returned
  // without being read.
  TakenTenant out{TakenTenant::State::kBusy, TryLockTenant(tenant), {}, {}};
  if (!out.guard) return out;
  auto now = ReadTenant(ctx, deps, tenant);
  if (!now.ok()) {
    out.state = TakenTenant::State::kFailed;
    out.error = now.error();
  } else if (!now->has_value() || !IsLive(**now)) {
    out.state = TakenTenant::State::kGone;
  } else {
    out.state = TakenTenant::State::kTaken;
    out.row = std::move(**now);
  }
  return out;
}

core::Result<RegistrationPass> StartRegistrationPass(const core::Context& ctx, const Deps& deps,
                                                     const std::string& message) {
  auto cfg = LoadConfiguration(ctx, deps);
  if (!cfg.ok()) return cfg.error();
  auto regs = deps.registrations->List(ctx);
  if (!regs.ok()) return core::Wrap(regs.error(), "failed to list registrations");
  // Registrations being deleted are dropped before the logged count, so the count is those the
  // pass may act on.
  std::erase_if(*regs, IsBeingDeleted);
  logcore::FromContext(ctx).Info(
      message, {logcore::Str("domain_id", cfg->domain_id),
                logcore::Int("registrations", static_cast<int64_t>(regs->size()))});
  return RegistrationPass{std::move(*cfg), std::move(*regs)};
}

}  // namespace reconcile
