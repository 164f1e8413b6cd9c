/*
 * Implements the coordinator's four tenant lifecycle operations, each run under
 * coordinator::locked for that tenant. Disable, enable and soft delete share one order: read the
 * row, deployment and appliance project in one transaction, check the status, let a recycle-bin
 * worker act on the VMs, then write the new status. Because the status is written last, a cluster
 * failure leaves the row in its old status. A repeated call passes the check because the row is
 * already in the target status. Recover only rewrites the status.
 */
#include <optional>
#include <vector>

#include "connector/internal/provisioning/coordinator_impl.h"
#include "connector/recycle_bin/customer_disabler.h"
#include "connector/recycle_bin/customer_enabler.h"
#include "connector/recycle_bin/soft_deleter.h"
#include "pkg/errorx/errorx.h"

namespace provisioning {

// What a lifecycle operation needs of a tenant: its row, its appliance's deployment row (none
// when it has none) and the project that holds the appliances.
struct tenantWithVA {
  database::Tenant tenant;
  // Empty only when the lookup reported kVADeploymentNotFound; any other lookup error fails the
  // whole fetch.
  std::optional<database::VADeployment> va_deployment;
  // Read from the configuration store even when there is no deployment; binConfig uses it only
  // when va_deployment is set.
  std::string va_project_id;
};

// Disable, enable, soft delete and recover of a provisioned tenant: the recycle bin does the
// work on the VMs, this moves the row's status.
class lifecycleCoordinator {
 public:
  // Holds the coordinator by reference. The public wrappers at the end build one per call on the
  // stack, so the coordinator always outlives it.
  explicit lifecycleCoordinator(coordinator& c) : c_(c) {}

  core::Error DisableTenant(const core::Context& ctx, const uuidx::UUID& tenant);
  core::Error EnableTenant(const core::Context& ctx, const uuidx::UUID& tenant);
  core::Error SoftDeleteTenant(const core::Context& ctx, const uuidx::UUID& tenant);
  core::Error RecoverTenant(const core::Context& ctx, const uuidx::UUID& tenant);

 private:
  core::Result<tenantWithVA> fetchTenantWithVA(const core::Context& ctx, const uuidx::UUID& tenant);
  recycle_bin::Config binConfig(const tenantWithVA& t) const;
  // Refuses, before any VM is touched, a tenant in provisioning or deprovisioning (another
  // run's, or a dead run's that a new provisioning or a deprovisioning must end) and one in a
  // status that the operation does not start from. A row already in `to` passes (a repeated
  // task changes nothing), and so does a row in error, as the update accepts it.
  core::Error checkStatus(const database::Tenant& row, const database::TenantStatus& to,
                          const std::vector<database::TenantStatus>& from) const;
  // The guarded update of the row's status (lease cleared): "failed to update tenant status to
  // %s: %w".
  core::Error setStatus(const core::Context& ctx, const uuidx::UUID& tenant,
                        const database::TenantStatus& to, std::vector<database::TenantStatus> from);

  coordinator& c_;
};

core::Result<tenantWithVA> lifecycleCoordinator::fetchTenantWithVA(const core::Context& ctx,
                                                                   const uuidx::UUID& tenant) {
  tenantWithVA out;
  database::Database& db = c_.db();
  // The three reads run in one transaction. The first error returned from the lambda ends it and
  // becomes the fetch's result, leaving out unset.
  core::Error err = db.WithTx(ctx, [&](const core::Context& ctx, database::Executor& ex) {
    auto row = db.Tenants().Get(ctx, ex, tenant);
    if (!row.ok()) return core::Wrap(row.error(), "failed to get tenant");
    out.tenant = std::move(*row);
    // A row without a project id is refused here, so binConfig's empty fallback for the project is
    // never reached through these operations.
    if (!out.tenant.kpx_project_id) {
      return core::New("tenant " + tenant.String() + " has no KPX project ID");
    }
    auto va = db.VADeployments().GetByTenantUUID(ctx, ex, tenant);
    // A missing deployment is an accepted case: the tenant simply has no appliance. Only other
    // errors abort.
    if (va.ok()) {
      out.va_deployment = std::move(*va);
    } else if (!core::Is(va.error(), database::kVADeploymentNotFound)) {
      return core::Wrap(va.error(), "failed to get VA deployment");
    }
    auto project = db.ZarnVeltConfigStore().GetVAProjectID(ctx, ex);
    if (!project.ok()) return core::Wrap(project.error(), "failed to get VA project ID");
    out.va_project_id = std::move(*project);
    return core::Error();
  });
  if (err) return err;
  return out;
}

recycle_bin::Config lifecycleCoordinator::binConfig(const tenantWithVA& t) const {
  recycle_bin::Config cfg;
  cfg.customer_project_id = t.tenant.kpx_project_id.value_or("");
  cfg.customer_project_domain = c_.cfg().registration.domain_name;
  // Without a deployment both appliance fields stay unset, so the recycle bin gets no appliance to
  // act on. With one whose kpx_vm_id is empty, va_id becomes the empty string.
  if (t.va_deployment) {
    cfg.system_project_for_va_id = t.va_project_id;
    cfg.va_id = t.va_deployment->kpx_vm_id.value_or("");
  }
  return cfg;
}

core::Error lifecycleCoordinator::checkStatus(
    const database::Tenant& row, const database::TenantStatus& to,
    const std::vector<database::TenantStatus>& from) const {
  using S = database::TenantStatus;
  // These two cases are checked first and return before the in-progress test. For example, disable
  // on a disabled row succeeds here, and the disabler then runs again over the VMs.
  if (row.status == to || row.status == S::kError) return {};
  const std::string prefix = "tenant " + row.uuid.String() + " is in status " + row.status.str();
  // A row in provisioning or deprovisioning is refused whatever the operation. Wrapping
  // kTenantConflict lets callers tell this refusal apart from a cluster failure.
  if (row.status == S::kProvisioning || row.status == S::kDeprovisioning) {
    return core::Wrap(database::kTenantConflict,
                      prefix + ": its VMs are left alone until that run has ended");
  }
  // Any status not in from, such as soft_deleted for enable, falls through to the conflict below.
  for (const S& s : from) {
    if (row.status == s) return {};
  }
  return core::Wrap(database::kTenantConflict,
                    prefix + ", from which it cannot become " + to.str());
}

core::Error lifecycleCoordinator::setStatus(const core::Context& ctx, const uuidx::UUID& tenant,
                                            const database::TenantStatus& to,
                                            std::vector<database::TenantStatus> from) {
  database::Tenant fields;
  fields.status = to;
  // from is taken by value, so adding to does not change the caller's list. With to added, the
  // guarded update also accepts a row already in the target status; disable, for example, passes
  // {provisioned, disabled}.
  from.push_back(to);
  database::Database& db = c_.db();
  core::Error err = db.WithTx(ctx, [&](const core::Context& ctx, database::Executor& ex) {
    // The from list is handed to the update as its condition on the row's current status.
    return db.Tenants().Update(ctx, ex, tenant, fields, {{from}}).error();
  });
  return errorx::WithMessagef(err, "failed to update tenant status to {}", to.str());
}

core::Error lifecycleCoordinator::DisableTenant(const core::Context& ctx,
                                                const uuidx::UUID& tenant) {
  using S = database::TenantStatus;
  auto t = fetchTenantWithVA(ctx, tenant);
  if (!t.ok()) return t.error();
  // Only a provisioned row can be disabled. The check runs before the disabler is built, so a
  // refused call makes no compute request.
  if (core::Error err = checkStatus(t->tenant, S::kDisabled, {S::kProvisioned})) return err;
  auto bin = recycle_bin::NewCustomerDisabler(c_.hubPtr(), c_.cfg().provisioning.timeout);
  // On failure the status is not written, so the row stays provisioned and the operation can be
  // retried.
  if (core::Error err = bin.DisableCustomerProject(ctx, binConfig(*t))) {
    return errorx::WithMessagef(err, "failed to disable customer project for tenant {}",
                                tenant.String());
  }
  return setStatus(ctx, tenant, S::kDisabled, {S::kProvisioned});
}

core::Error lifecycleCoordinator::EnableTenant(const core::Context& ctx,
                                               const uuidx::UUID& tenant) {
  using S = database::TenantStatus;
  auto t = fetchTenantWithVA(ctx, tenant);
  if (!t.ok()) return t.error();
  // Enable needs an appliance to start. Without a deployment row it fails before the status check
  // and before any cluster call.
  if (!t->va_deployment) return core::New("tenant " + tenant.String() + " has no VA deployment");
  if (core::Error err = checkStatus(t->tenant, S::kProvisioned, {S::kDisabled})) return err;
  auto bin = recycle_bin::NewCustomerEnabler(c_.hubPtr(), c_.cfg().provisioning.timeout);
  if (core::Error err = bin.EnableCustomerProject(ctx, binConfig(*t))) {
    return errorx::WithMessagef(err, "failed to enable customer project for tenant {}",
                                tenant.String());
  }
  return setStatus(ctx, tenant, S::kProvisioned, {S::kDisabled});
}

core::Error lifecycleCoordinator::SoftDeleteTenant(const core::Context& ctx,
                                                   const uuidx::UUID& tenant) {
  using S = database::TenantStatus;
  auto t = fetchTenantWithVA(ctx, tenant);
  if (!t.ok()) return t.error();
  // Both provisioned and disabled tenants can be soft-deleted; a repeat passes because the row is
  // already soft_deleted.
  if (core::Error err = checkStatus(t->tenant, S::kSoftDeleted, {S::kProvisioned, S::kDisabled})) {
    return err;
  }
  auto bin = recycle_bin::NewSoftDeleter(c_.hubPtr(), c_.cfg().provisioning.timeout);
  if (core::Error err = bin.SoftDeleteCustomerProject(ctx, binConfig(*t))) {
    return errorx::WithMessagef(err, "failed to soft-delete customer project for tenant {}",
                                tenant.String());
  }
  return setStatus(ctx, tenant, S::kSoftDeleted, {S::kProvisioned, S::kDisabled});
}

core::Error lifecycleCoordinator::RecoverTenant(const core::Context& ctx,
                                                const uuidx::UUID& tenant) {
  // Nothing happens on the cluster: the VMs stay shelved until the tenant is enabled.
  using S = database::TenantStatus;
  // There is no fetch or checkStatus here: the guarded update with {soft_deleted, disabled} is the
  // only condition on the row's status.
  return setStatus(ctx, tenant, S::kDisabled, {S::kSoftDeleted});
}

// Each public operation runs its lifecycle step inside locked for that tenant, with a fresh
// lifecycleCoordinator per call.
core::Error coordinator::DisableTenant(const core::Context& ctx, const uuidx::UUID& tenant) {
  return locked(ctx, tenant,
                [&] { return lifecycleCoordinator(*this).DisableTenant(ctx, tenant); });
}

core::Error coordinator::EnableTenant(const core::Context& ctx, const uuidx::UUID& tenant) {
  return locked(ctx, tenant, [&] { return lifecycleCoordinator(*this).EnableTenant(ctx, tenant); });
}

core::Error coordinator::SoftDeleteTenant(const core::Context& ctx, const uuidx::UUID& tenant) {
  return locked(ctx, tenant,
                [&] { return lifecycleCoordinator(*this).SoftDeleteTenant(ctx, tenant); });
}

core::Error coordinator::RecoverTenant(const core::Context& ctx, const uuidx::UUID& tenant) {
  return locked(ctx, tenant,
                [&] { return lifecycleCoordinator(*this).RecoverTenant(ctx, tenant); });
}

}  // namespace provisioning
