// Deprovisioning a tenant: claim the row, remove everything of the tenant from the cluster,
// delete the row. Resources the row does not name are found by their stable keys, so a
// deprovisioning after a killed or failed provisioning leaves nothing behind.
#include <atomic>

#include "connector/internal/provisioning/coordinator_impl.h"
#include "connector/internal/provisioning/kpx/bulk_delete.h"
#include "connector/internal/provisioning/kpx/codes.h"
#include "connector/internal/provisioning/kpx/groups.h"
#include "connector/internal/provisioning/kpx/names.h"
#include "connector/internal/provisioning/kpx/project.h"
#include "connector/internal/provisioning/kpx/qos.h"
#include "connector/internal/provisioning/kpx/quota_removal.h"
#include "connector/internal/provisioning/kpx/va_user.h"
#include "connector/internal/provisioning/webcpx/idp_rules.h"
#include "pkg/clocking/deadline.h"
#include "pkg/context/cleanupctx/cleanupctx.h"
#include "pkg/errorx/errorx.h"
#include "pkg/logcore/context.h"
#include "pkg/strx/strx.h"

namespace provisioning {
namespace {

// The appliance VM of a tenant is named after it.
std::string applianceName(const uuidx::UUID& tenant) { return "zv-va-" + tenant.String(); }

// The row in status error; the same write empties the columns of what the teardown removed.
core::Error markDeprovisionError(database::Database& db, const core::Context& cctx,
                                 const uuidx::UUID& tenant, const std::string& owner,
                                 const database::TenantClear& removed, const core::Error& err) {
  database::Tenant failed;
  failed.status = database::TenantStatus::kError;
  failed.clear = removed;
  core::Error upd = db.WithTx(cctx, [&](const core::Context& ctx, database::Executor& ex) {
    return db.Tenants().UpdateClaimed(ctx, ex, tenant, owner, failed).error();
  });
  if (!upd) return err;
  return core::Join({err, core::Wrap(upd, "failed to update tenant status to error")});
}

}  // namespace

bool provisioningCoordinator::tenantAbsent(const core::Context& ctx, const uuidx::UUID& tenant) {
  database::Database& db = c_.db();
  core::Error err =
      db.WithTx(cleanupctx::Get(ctx), [&](const core::Context& ctx, database::Executor& ex) {
        return db.Tenants().Get(ctx, ex, tenant).error();
      });
  return core::Is(err, database::kTenantNotFound);
}

core::Error provisioningCoordinator::DeprovisionTenant(const core::Context& ctx,
                                                       const uuidx::UUID& tenant) {
  const config::ProvisioningConfig& pcfg = c_.cfg().provisioning;
  const database::TimePoint deadline = c_.clock()->Now() + pcfg.timeout;
  auto [dctx0, cancel] = clocking::WithDeadline(ctx, deadline, c_.clock());
  auto [dctx1, lose] = core::WithCancelCause(dctx0);
  auto [dctx, stop_cleanup] = cleanupctx::New(dctx1, pcfg.cleanup_timeout, c_.clock());
  struct Release {
    core::CancelFunc a;
    core::CancelCauseFunc lose;
    core::CancelFunc b;
    ~Release() {
      b();
      lose(core::Error());
      a();
    }
  } release{cancel, lose, stop_cleanup};
  const core::Context cctx = cleanupctx::Get(dctx);
  const logcore::Logger log = logcore::FromContext(ctx);
  database::Database& db = c_.db();

  const std::string& owner = c_.owner();
  const clocking::Duration term = c_.leaseTerm();
  database::Tenant claim;
  claim.status = database::TenantStatus::kDeprovisioning;
  claim.status_owner = owner;
  // The lease runs on the database's clock: this process's clock may be far off it.
  claim.status_lease_term = std::chrono::ceil<std::chrono::microseconds>(term);
  database::Tenant row;
  // The wait for another operation's claim ends with this run's deadline.
  core::Error err = ClaimWaiting(dctx, db, c_.clock(), tenant, term / 6, [&] {
    return db.WithTx(cctx, [&](const core::Context& ctx, database::Executor& ex) {
      auto claimed = db.Tenants().Update(
          ctx, ex, tenant, claim,
          {{{database::TenantStatus::kProvisioned, database::TenantStatus::kDisabled,
             database::TenantStatus::kSoftDeleted}}});
      if (!claimed.ok()) return claimed.error();
      row = std::move(*claimed);
      return core::Error();
    });
  });
  if (err) {
    if (core::Is(err, database::kTenantConflict) && tenantAbsent(dctx, tenant)) {
      log.Info("tenant not found on cluster, nothing to deprovision", {{"uuid", tenant.String()}});
      return {};
    }
    return core::Wrap(err, "failed to update tenant status to deprovisioning");
  }

  // The claim lives as long as the run. A claim lost to another owner ends this run: the
  // tenant is the new owner's to remove.
  std::atomic<bool> lost{false};
  LeaseKeeper keeper(db, c_.clock(), tenant, owner, term, log, [&] {
    lost = true;
    lose(kLeaseLost);
  });

  // From here on a failure leaves the row in status error, naming only what is left; the next
  // deprovisioning repeats every step.
  database::TenantClear removed;
  auto fail = [&](const core::Error& e) {
    keeper.Stop();
    if (lost) return core::Join({e, kLeaseLost});
    return markDeprovisionError(db, cctx, tenant, owner, removed, e);
  };
  // Without its renewals the claim would run out under the run: nothing is removed, and the
  // task is left to be delivered again (a thread the process could not start).
  if (core::Error e = keeper.StartError()) return fail(e);
  const openstack::Hub& hub = c_.hub();
  const std::string& domain = c_.info().domain_id;

  // The names derive from the project name, which derives from the tenant alone; the project
  // is found by the tenant's tag when the row lacks its id.
  const std::string project_name =
      row.kpx_project_name ? *row.kpx_project_name : kpx::ProjectName("", tenant);
  std::string project_id = row.kpx_project_id.value_or("");
  if (project_id.empty()) {
    auto found = hub.Keystone().Projects().List(
        dctx, {.domain_id = domain, .tags = {kpx::TenantTag(tenant)}});
    if (!found.ok()) return fail(core::Wrap(found.error(), "failed to find tenant project"));
    if (!found->empty()) project_id = (*found)[0].id;
  }

  if ((err = deleteAppliance(dctx, row, project_id, project_name))) return fail(err);

  // The tidy-up steps log a failure and the teardown goes on, but the row is deleted only
  // when nothing of the tenant is left: otherwise it stays in error, so that a retry finds
  // the tenant and removes the rest.
  std::vector<core::Error> left;
  auto tidy = [&](const char* message, const core::Error& e, bool database::TenantClear::*gone) {
    if (!e) {
      removed.*gone = true;
      return;
    }
    log.Warn(message, {logcore::NamedErr("error", e)});
    left.push_back(core::Wrap(e, message));
  };
  if (core::Error e = removeTenantFromIDPGroups(dctx, tenant)) left.push_back(e);

  const kpx::GroupDeleteArgs where{domain, project_id, project_name};
  tidy("failed to delete group", kpx::DeleteGroup(dctx, hub, where), &database::TenantClear::group);
  tidy("failed to delete reader group", kpx::DeleteReaderGroup(dctx, hub, where),
       &database::TenantClear::reader_group);
  tidy("failed to delete support operator group", kpx::DeleteSupportOperatorGroup(dctx, hub, where),
       &database::TenantClear::support_operator_group);
  tidy("failed to delete VA user", deleteVAUsers(dctx, row, project_name),
       &database::TenantClear::va_user);

  if (!project_id.empty()) {
    if ((err = deleteProject(dctx, project_id))) {
      left.push_back(core::Wrap(err, "failed to delete project"));
    } else {
      removed.project = true;
    }
  }

  // The appliance's agents are unregistered last: the cloud's agent manager failing keeps the
  // cluster's teardown whole, and the task fails so that a retry finishes the unregistration.
  if ((err = unregisterAgents(dctx, tenant))) left.push_back(err);
  if (!left.empty()) return fail(left.size() == 1 ? left.front() : core::Join(left));

  keeper.Stop();
  if (lost) return core::Join({kLeaseLost});
  err = db.WithTx(cctx, [&](const core::Context& ctx, database::Executor& ex) {
    return db.Tenants().Delete(ctx, ex, tenant);
  });
  if (err) return fail(core::Wrap(err, "failed to delete tenant from the database"));
  return {};
}

core::Error provisioningCoordinator::deleteAppliance(const core::Context& ctx,
                                                     const database::Tenant& row,
                                                     const std::string& project_id,
                                                     const std::string& project_name) {
  database::Database& db = c_.db();
  std::optional<database::VADeployment> deployment;
  core::Error err = db.WithTx(ctx, [&](const core::Context& ctx, database::Executor& ex) {
    auto got = db.VADeployments().GetByTenantUUID(ctx, ex, row.uuid);
    if (got.ok()) {
      deployment = std::move(*got);
      return core::Error();
    }
    return core::Is(got.error(), database::kVADeploymentNotFound) ? core::Error() : got.error();
  });
  if (err) return core::Wrap(err, "failed to get VA deployment");

  // A deployed row names its VM. Any other state (a deployment stopped half-way, a row that
  // is gone) may still have left a VM: it is found by its name in the appliance project.
  std::vector<std::string> vms;
  const bool named = deployment && deployment->status == database::VADeploymentStatus::kDeployed &&
                     deployment->kpx_vm_id && !deployment->kpx_vm_id->empty();
  if (named) {
    vms.push_back(*deployment->kpx_vm_id);
  } else {
    const std::string name = applianceName(row.uuid);
    sdi::Scope scope;
    scope.project_id = c_.info().va_project_id;
    err = openstack::WithScoped(
        ctx, c_.hub(), scope,
        [&](const core::Context& ctx, const std::shared_ptr<openstack::Hub>& scoped) {
          auto servers = scoped->Nova().Servers();
          // The service reads the name as a pattern; only the exact name counts.
          auto listed = servers.List(ctx, {.name = "^" + name + "$"});
          if (!listed.ok()) return listed.error();
          for (const auto& s : *listed) {
            if (s.name == name) vms.push_back(s.id);
          }
          if (deployment) return core::Error();
          // Without a deployment row the deployer has no record to update: delete here.
          for (const std::string& id : vms) {
            logcore::FromContext(ctx).Info("deleting VA VM without deployment record",
                                           {{"vm-id", id}});
            core::Error e = servers.DeleteAndWait(ctx, id);
            if (e && !kpx::IsNotFound(e)) return e;
          }
          vms.clear();
          return core::Error();
        });
    if (err) return core::Wrap(err, "failed to delete VA");
  }
  for (const std::string& vm : vms) {
    va::DeleteArgs del;
    del.TenantUUID = row.uuid;
    del.KPXProjectID = project_id;
    del.KPXProjectName = project_name;
    del.DeploymentID = deployment->id;
    del.KPXVMID = vm;
    // A VM left behind would run on unseen: the deprovisioning fails, and its retry deletes it.
    if (core::Error e = c_.vaDeployer().DeleteVA(ctx, del)) {
      return core::Wrap(e, "failed to delete VA");
    }
  }
  return {};
}

core::Error provisioningCoordinator::unregisterAgents(const core::Context& ctx,
                                                      const uuidx::UUID& tenant) {
  auto agents = c_.agentManager();
  if (!agents.ok()) return core::Wrap(agents.error(), "failed to unregister VA agents");
  agent_manager::ListAgentParams filter;
  filter.hostname = applianceName(tenant);
  auto listed = (*agents)->ListAgents(ctx, filter);
  if (!listed.ok()) return core::Wrap(listed.error(), "failed to unregister VA agents");
  std::vector<uuidx::UUID> ids;
  for (const auto& a : *listed) {
    if (a.host_name == *filter.hostname) ids.push_back(a.id);
  }
  if (ids.empty()) return {};
  logcore::FromContext(ctx).Info(
      "unregistering VA agents",
      {{"tenant-uuid", tenant.String()}, {"count", static_cast<int64_t>(ids.size())}});
  return core::Wrap((*agents)->DeleteAgents(ctx, ids, /*unregister=*/true, /*force=*/true),
                    "failed to unregister VA agents");
}

core::Error provisioningCoordinator::removeTenantFromIDPGroups(const core::Context& ctx,
                                                               const uuidx::UUID& tenant) {
  std::vector<core::Error> failed;
  for (const std::string& idp : identityProviders()) {
    core::Error err =
        webcpx::RemoveTenantFromIDP(ctx, c_.webcp(), c_.info().domain_id, idp, tenant.String());
    if (err) {
      logcore::FromContext(ctx).Warn("failed to remove tenant from IDP group",
                                     {{"idp_id", idp}, logcore::NamedErr("error", err)});
      failed.push_back(
          errorx::WithMessagef(err, "failed to remove tenant from IDP {}", strx::Quote(idp)));
    }
  }
  if (failed.empty()) return {};
  return failed.size() == 1 ? failed.front() : core::Join(failed);
}

core::Error provisioningCoordinator::deleteVAUsers(const core::Context& ctx,
                                                   const database::Tenant& row,
                                                   const std::string& project_name) {
  const openstack::Hub& hub = c_.hub();
  // The stored id may be stale (a user replaced by a run that died before recording the new
  // one): the user is also found by its name, which derives from the project.
  if (row.kpx_va_user_id) {
    logcore::FromContext(ctx).Info("deleting VA user", {{"va-user-id", *row.kpx_va_user_id}});
    if (core::Error err = kpx::DeleteVAUser(ctx, hub, *row.kpx_va_user_id)) return err;
  }
  std::vector<std::string> names = {kpx::VAUserName(project_name)};
  if (row.kpx_va_user_name && *row.kpx_va_user_name != names.front()) {
    names.push_back(*row.kpx_va_user_name);
  }
  for (const std::string& name : names) {
    if (core::Error err = kpx::deleteExistingVAUser(ctx, hub, c_.info().domain_id, name)) {
      return err;
    }
  }
  return {};
}

core::Error provisioningCoordinator::deleteProject(const core::Context& ctx,
                                                   const std::string& project_id) {
  const logcore::Logger log = logcore::FromContext(ctx);
  const openstack::Hub& hub = c_.hub();
  // A project gone already (a rolled-back provisioning recorded it first) cannot be logged in
  // to; what the networking service kept of it is still removed.
  auto got = hub.Keystone().Projects().Get(ctx, project_id);
  if (!got.ok() && !kpx::IsNotFound(got.error())) {
    return core::Wrap(got.error(), "failed to get KPX project");
  }
  if (got.ok()) {
    sdi::Scope scope;
    scope.project_id = project_id;
    auto scoped = hub.Scoped(ctx, scope);
    if (!scoped.ok()) {
      return errorx::WithMessagef(scoped.error(), "failed to scope to customer project {}",
                                  project_id);
    }
    struct Close {
      sdi::CloseFunc fn;
      ~Close() { fn(); }
    } close{scoped->close};
    const openstack::Hub& project = *scoped->hub;
    log.Info("deleting customer project VMs");
    if (core::Error e = kpx::DeleteAllProjectVMs(ctx, project, project_id)) {
      return core::Wrap(e, "failed to delete customer project VMs");
    }
    log.Info("deleting customer networks");
    if (core::Error e = kpx::DeleteAllNetworks(ctx, project, project_id)) {
      return core::Wrap(e, "failed to delete customer networks");
    }
    log.Info("deleting customer images");
    if (core::Error e = kpx::DeleteAllProjectImages(ctx, project, project_id)) {
      log.Warn("failed to delete customer images", {logcore::NamedErr("error", e)});
    }
    // The services keep a project's quotas after the project: they go before it.
    if (core::Error e = kpx::DeleteProjectQuotas(ctx, project, project_id)) {
      return core::Wrap(e, "failed to delete project quotas");
    }
  }
  log.Info("deleting QoS policy");
  if (core::Error e = kpx::DeleteQoSPolicy(ctx, hub, project_id)) {
    return core::Wrap(e, "failed to delete QoS policy");
  }
  log.Info("deleting project network access");
  if (core::Error e = kpx::DeleteProjectNetworkAccess(ctx, hub, project_id)) {
    return core::Wrap(e, "failed to delete project network access");
  }
  if (!got.ok()) return {};
  log.Info("deleting KPX project");
  // The project was found above: delete it without looking it up again.
  core::Error e = hub.Keystone().Projects().Delete(ctx, project_id);
  if (e && !kpx::IsNotFound(e)) return core::Wrap(e, "failed to delete KPX project");
  return {};
}

}  // namespace provisioning
