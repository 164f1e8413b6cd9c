/*
 * Replaces a tenant's virtual appliance. It reads the tenant row and its VA deployment, deletes
 * the old appliance and unregisters its agents, and marks the deployment deleted. It then
 * recreates the VA service user and deploys a new appliance with a fresh registration token and
 * the resolved storage policy. Every step after the lock shares one context that ends at the
 * provisioning timeout. The old appliance is gone before the new one is deployed, and a failed
 * deletion returns before any new appliance or user is made.
 */
#include <fmt/format.h>

#include "connector/internal/provisioning/coordinator_impl.h"
#include "connector/internal/provisioning/kpx/va_user.h"
#include "pkg/clocking/deadline.h"
#include "pkg/errorx/errorx.h"
#include "pkg/logcore/context.h"

namespace provisioning {

// The work runs on the provisioningCoordinator view that lockedView hands over for
// args.tenant_uuid, and the view's error is returned as it is.
core::Error coordinator::RedeployVA(const core::Context& ctx, const RedeployVAArgs& args) {
  bool no_view = false;
  return lockedView(
      ctx, args.tenant_uuid,
      [&](provisioningCoordinator& view) { return view.RedeployVA(ctx, args); }, no_view);
}

core::Error provisioningCoordinator::RedeployVA(const core::Context& ctx,
                                                const RedeployVAArgs& args) {
  using S = database::TenantStatus;
  const uuidx::UUID& tenant = args.tenant_uuid;
  database::Database& db = c_.db();
  // The whole redeploy, the wait for the new appliance's agent included, ends at the deadline.
  auto [dctx, cancel] = clocking::WithTimeout(ctx, c_.cfg().provisioning.timeout, c_.clock());
  // The destructor calls the cancel function on every return path below, early errors included, so
  // the timeout's resources are released however the redeploy ends.
  struct Cancel {
    core::CancelFunc f;
    ~Cancel() { f(); }
  } cancel_at_end{cancel};

  database::Tenant row;
  core::Error err = db.WithTx(dctx, [&](const core::Context& ctx, database::Executor& ex) {
    auto got = db.Tenants().Get(ctx, ex, tenant);
    if (!got.ok()) return got.error();
    row = std::move(*got);
    return core::Error();
  });
  if (err) return core::Wrap(err, "failed to get tenant");
  // Only provisioned and error tenants pass; any other status, disabled for example, is rejected
  // here before anything is deleted. The redeploy never changes the status itself.
  if (row.status != S::kProvisioned && row.status != S::kError) {
    return core::New(
        fmt::format("tenant {} must be in \"{}\" or \"{}\" status for VA redeploy "
                    "(current: {})",
                    tenant.String(), S::kProvisioned.str(), S::kError.str(), row.status.str()));
  }
  std::optional<database::VADeployment> deployment;
  // A missing deployment row is not an error: deployment stays empty, and the old appliance is
  // still looked for through the tenant row.
  err = db.WithTx(dctx, [&](const core::Context& ctx, database::Executor& ex) {
    auto got = db.VADeployments().GetByTenantUUID(ctx, ex, tenant);
    if (got.ok()) {
      deployment = std::move(*got);
      return core::Error();
    }
    return core::Is(got.error(), database::kVADeploymentNotFound) ? core::Error() : got.error();
  });
  if (err) return core::Wrap(err, "failed to get VA deployment");

  if (core::Error e = deleteOldVAForRedeploy(dctx, tenant, row, deployment)) return e;

  // A row without project id or name passes empty strings on to the user creation and the
  // deployment.
  const std::string project_id = row.kpx_project_id.value_or("");
  const std::string project_name = row.kpx_project_name.value_or("");
  auto user = kpx::CreateVAUser(dctx, c_.hub(), c_.info().domain_id, project_id, project_name);
  if (!user.ok()) {
    return errorx::WithMessagef(user.error(), "failed to recreate VA user for tenant {}",
                                tenant.String());
  }
  // The row is written only when the new user's id differs from the recorded one. Empty id or name
  // fields are left unset, and the update names kProvisioned and kError, the same two statuses
  // accepted above.
  if (!row.kpx_va_user_id || *row.kpx_va_user_id != user->id) {
    database::Tenant fields;
    if (!user->id.empty()) fields.kpx_va_user_id = user->id;
    if (!user->name.empty()) fields.kpx_va_user_name = user->name;
    err = db.WithTx(dctx, [&](const core::Context& ctx, database::Executor& ex) {
      return db.Tenants().Update(ctx, ex, tenant, fields, {{{S::kProvisioned, S::kError}}}).error();
    });
    if (err) return core::Wrap(err, "failed to update tenant VA user record");
  }
  // The storage policy and the registration token are fetched only after the old appliance is gone
  // and the user exists, so a failure here leaves no appliance behind.
  auto policy = c_.resolveStoragePolicy(dctx);
  if (!policy.ok()) return core::Wrap(policy.error(), "failed to resolve storage policy");
  auto token = c_.fetchRegistrationToken(dctx, args.registration_token_credential_id);
  if (!token.ok()) return core::Wrap(token.error(), "failed to retrieve registration token");

  // The new appliance gets the freshly created user's name and password, not stored credentials.
  va::DeployArgs deploy;
  deploy.TenantUUID = tenant;
  deploy.KPXProjectID = project_id;
  deploy.KPXProjectName = project_name;
  deploy.VAPersonalTenantIDStr = args.va_personal_tenant_id;
  deploy.RegistrationToken = *token;
  deploy.VAUserName = user->name;
  deploy.VAUserPassword = user->password;
  deploy.StoragePolicyName = policy->name;
  deploy.NewActivity = args.new_activity;
  if (auto made = c_.vaDeployer().DeployVA(dctx, deploy); !made.ok()) {
    return errorx::WithMessagef(made.error(), "failed to deploy new VA for tenant {}",
                                tenant.String());
  }
  logcore::FromContext(ctx).Info("VA redeployed successfully", {{"tenant_uuid", tenant.String()}});
  return {};
}

core::Error provisioningCoordinator::deleteOldVAForRedeploy(
    const core::Context& ctx, const uuidx::UUID& tenant, const database::Tenant& row,
    const std::optional<database::VADeployment>& deployment) {
  // The old appliance goes first, as a deprovisioning removes it: the VM its row names, or one
  // that a deployment stopped half-way left under the appliance's name. One left running beside
  // the new appliance would go on working for the tenant unseen: the redeploy fails instead,
  // and its retry deletes it.
  if (core::Error err = deleteAppliance(ctx, row, row.kpx_project_id.value_or(""),
                                        row.kpx_project_name.value_or(""))) {
    return core::Wrap(err, "failed to delete old VA");
  }
  // The new appliance's wait must not be ended by the old one's agent.
  if (core::Error err = unregisterAgents(ctx, tenant)) return err;
  // Without a deployment row, or with one already marked deleted, there is nothing to reset.
  if (!deployment || deployment->status == database::VADeploymentStatus::kDeleted) return {};
  database::Database& db = c_.db();
  // Only status is set on fields, so the update writes nothing else of the row.
  database::VADeployment fields;
  fields.status = database::VADeploymentStatus::kDeleted;
  core::Error err = db.WithTx(ctx, [&](const core::Context& ctx, database::Executor& ex) {
    return db.VADeployments().Update(ctx, ex, deployment->id, fields).error();
  });
  return core::Wrap(err, "failed to reset VA deployment status");
}

}  // namespace provisioning
