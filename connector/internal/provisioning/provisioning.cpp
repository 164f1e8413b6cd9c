// Provisioning a tenant: claim the row under a status lease, build the tenant's resources on
// the cluster inside a rollback scope, record them.
#include <atomic>
#include <chrono>
#include <stdexcept>

#include "connector/internal/provisioning/coordinator_impl.h"
#include "connector/internal/provisioning/kpx/bulk_delete.h"
#include "connector/internal/provisioning/kpx/groups.h"
#include "connector/internal/provisioning/kpx/names.h"
#include "connector/internal/provisioning/kpx/project.h"
#include "connector/internal/provisioning/kpx/qos.h"
#include "connector/internal/provisioning/kpx/quota_removal.h"
#include "connector/internal/provisioning/kpx/roles.h"
#include "connector/internal/provisioning/kpx/security_group.h"
#include "connector/internal/provisioning/kpx/va_user.h"
#include "connector/internal/provisioning/webcpx/idp_rules.h"
#include "connector/internal/rollback/rollback.h"
#include "pkg/clocking/deadline.h"
#include "pkg/context/cleanupctx/cleanupctx.h"
#include "pkg/errorx/errorx.h"
#include "pkg/logcore/context.h"

namespace provisioning {

struct provisioningCoordinator::run {
  const TenantProvisionArgs& args;
  core::Secret token;
  kpx::StoragePolicyRef policy;
  // The row as this run found it; none for a new tenant.
  std::optional<database::Tenant> prior;
  std::optional<std::string> prior_va_user_id;
};

namespace {

// Registering an undo fails only outside a rollback scope: a programming fault.
void mustRegister(const core::Context& ctx, rollback::Action undo) {
  if (core::Error err = rollback::Register(ctx, std::move(undo))) {
    throw std::logic_error(err.text());
  }
}

// A failed undo is logged; the rollback goes on with the next one.
void undoStep(const core::Context& ctx, const char* what, const core::Error& err) {
  if (err) {
    logcore::FromContext(ctx).Warn("failed to undo provisioning step",
                                   {{"step", what}, logcore::NamedErr("error", err)});
  }
}

// Whether the claim wrote the stored row: it names `owner` and its lease ends `term` after the
// row's update time, both set by the claim's statement on the database's clock. A row claimed
// by another run that still holds it comes back unchanged, with its own lease.
bool claimWritten(const database::Tenant& stored, const std::string& owner,
                  std::chrono::microseconds term) {
  return stored.status_owner == owner && stored.status_expires_at &&
         *stored.status_expires_at - stored.updated_at == term;
}

// Whether a run found, rather than replaced, every resource that the row recorded: each one
// it got to is the one the row names.
bool replacedNothing(const database::Tenant& prior, const provisionedResources& res) {
  auto same = [](const std::string& now, const std::string& before) {
    return now.empty() || now == before;
  };
  return same(res.project_id, prior.kpx_project_id.value_or("")) &&
         same(res.group_id, prior.group_id) && same(res.reader_group_id, prior.reader_group_id) &&
         same(res.so_group_id, prior.support_operator_group_id) &&
         same(res.va_user_id, prior.kpx_va_user_id.value_or(""));
}

// Ends the row's run in status error, and with it this run's claim; the same write empties
// the columns of what the rollback removed, so that the row names only what exists. Joins a
// failed update to the operation's error. A claim that cannot be ended here runs out with its
// lease.
core::Error markTenantError(database::Database& db, const core::Context& cctx,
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

core::Error provisioningCoordinator::recordProgress(const core::Context& ctx,
                                                    const uuidx::UUID& tenant,
                                                    const database::Tenant& fields) {
  database::Database& db = c_.db();
  core::Error err = db.WithTx(ctx, [&](const core::Context& ctx, database::Executor& ex) {
    return db.Tenants().UpdateClaimed(ctx, ex, tenant, c_.owner(), fields).error();
  });
  return core::Wrap(err, "failed to record tenant resources in the database");
}

std::vector<std::string> provisioningCoordinator::identityProviders() const {
  std::vector<std::string> ids;
  if (!registration_.idp_id || registration_.idp_id->empty()) return ids;
  ids.push_back(*registration_.idp_id);
  if (registration_.dc_idp_id && !registration_.dc_idp_id->empty()) {
    ids.push_back(*registration_.dc_idp_id);
  }
  return ids;
}

core::Error provisioningCoordinator::ProvisionTenant(const core::Context& ctx,
                                                     const TenantProvisionArgs& args) {
  if (core::Error err = args.quotas.Validate()) return err;
  // The checks that need no change anywhere come first: a task that cannot succeed leaves
  // neither a claimed row nor anything on the cluster.
  auto token = c_.fetchRegistrationToken(ctx, args.registration_token_credential_id);
  if (!token.ok()) return core::Wrap(token.error(), "failed to retrieve registration token");
  auto policy = c_.resolveStoragePolicy(ctx);
  if (!policy.ok()) return core::Wrap(policy.error(), "failed to resolve storage policy");
  run r{args, *token, *policy, std::nullopt, std::nullopt};

  const config::ProvisioningConfig& pcfg = c_.cfg().provisioning;
  const database::TimePoint deadline = c_.clock()->Now() + pcfg.timeout;
  auto [dctx0, cancel] = clocking::WithDeadline(ctx, deadline, c_.clock());
  // Ended with kLeaseLost when another owner takes the tenant over under this run.
  auto [dctx, lose] = core::WithCancelCause(dctx0);
  struct Release {
    core::CancelFunc fn;
    core::CancelCauseFunc lose;
    ~Release() {
      lose(core::Error());
      fn();
    }
  } release{cancel, lose};

  const uuidx::UUID& uuid = args.tenant.uuid;
  const std::string& owner = c_.owner();
  const clocking::Duration term = c_.leaseTerm();
  database::Tenant claim;
  claim.uuid = uuid;
  claim.name = args.tenant.name;
  claim.kind = args.tenant.kind;
  if (!args.parent_tenant.uuid.IsNil()) claim.parent_uuid = args.parent_tenant.uuid;
  claim.registration_id = c_.info().id;
  claim.status = database::TenantStatus::kProvisioning;
  claim.status_owner = owner;
  database::Database& db = c_.db();
  // The lease runs on the database's clock: this process's clock may be far off it.
  claim.status_lease_term = std::chrono::ceil<std::chrono::microseconds>(term);
  auto try_claim = [&] {
    return db.WithTx(dctx, [&](const core::Context& ctx, database::Executor& ex) {
      auto prior = db.Tenants().Get(ctx, ex, uuid);
      if (prior.ok()) {
        r.prior = *prior;
        r.prior_va_user_id = prior->kpx_va_user_id;
        // A take-over writes the project column too: keep the stored project until this run
        // finds it again.
        claim.kpx_project_id = prior->kpx_project_id;
      } else if (!core::Is(prior.error(), database::kTenantNotFound)) {
        return prior.error();
      }
      auto stored = db.Tenants().Create(ctx, ex, claim);
      if (!stored.ok()) return stored.error();
      if (!claimWritten(*stored, owner, *claim.status_lease_term)) {
        return errorx::WithMessagef(database::kTenantConflict,
                                    "failed to create tenant with uuid {}", uuid.String());
      }
      return core::Error();
    });
  };
  core::Error err = ClaimWaiting(dctx, db, c_.clock(), uuid, term / 6, try_claim);
  if (err) return core::Wrap(err, "failed to create tenant in the database");

  // The claim lives as long as the run, its undo included.
  std::atomic<bool> lost{false};
  LeaseKeeper keeper(db, c_.clock(), uuid, owner, term, logcore::FromContext(ctx), [&] {
    lost = true;
    lose(kLeaseLost);
  });

  // From here on a failure leaves the row in status error.
  provisionedResources res;
  auto scope = rollback::Scope(
      pcfg.cleanup_timeout,
      [&](const core::Context& sctx) {
        return buildTenantResources(kpx::WithRoleCache(sctx), r, res);
      },
      {rollback::WithClock(c_.clock()),
       // What this run made is the new owner's to find once the tenant was taken over.
       rollback::WithShouldRollback([&](const core::Error&) { return !lost.load(); })});
  // Without its renewals the claim would run out under the run: it does not begin, and the
  // task is left to be delivered again (a thread the process could not start).
  err = keeper.StartError();
  if (!err) err = scope(dctx);
  keeper.Stop();
  const core::Context cctx = cleanupctx::Get(dctx);
  if (!err) {
    database::Tenant done;
    done.status = database::TenantStatus::kProvisioned;
    done.kpx_project_id = res.project_id;
    done.kpx_project_name = res.project_name;
    if (!res.va_user_id.empty()) done.kpx_va_user_id = res.va_user_id;
    if (!res.va_user_name.empty()) done.kpx_va_user_name = res.va_user_name;
    done.group_id = res.group_id;
    done.group_name = res.group_name;
    done.reader_group_id = res.reader_group_id;
    done.reader_group_name = res.reader_group_name;
    done.support_operator_group_id = res.so_group_id;
    done.support_operator_group_name = res.so_group_name;
    err = db.WithTx(cctx, [&](const core::Context& ctx, database::Executor& ex) {
      return db.Tenants().UpdateClaimed(ctx, ex, uuid, owner, done).error();
    });
    if (!err) return {};
    err = core::Wrap(err, "failed to update tenant status to provisioned");
  } else if (!lost && r.prior && r.prior->status == database::TenantStatus::kProvisioned &&
             replacedNothing(*r.prior, res)) {
    // A live tenant that this run left as it found it (the rollback took away only what the
    // run added) stays live: status error would refuse what a live tenant takes. The failure
    // is the task's.
    database::Tenant live;
    live.status = database::TenantStatus::kProvisioned;
    live.clear = res.removed;
    core::Error upd = db.WithTx(cctx, [&](const core::Context& ctx, database::Executor& ex) {
      return db.Tenants().UpdateClaimed(ctx, ex, uuid, owner, live).error();
    });
    if (!upd) {
      logcore::FromContext(dctx).Warn("re-provisioning failed; the tenant stays provisioned",
                                      {logcore::NamedErr("error", err)});
      return err;
    }
    return core::Join({err, core::Wrap(upd, "failed to update tenant status to provisioned")});
  }
  if (lost) return core::Join({err, kLeaseLost});
  return markTenantError(db, cctx, uuid, owner, res.removed, err);
}

core::Error provisioningCoordinator::buildTenantResources(const core::Context& ctx, const run& r,
                                                          provisionedResources& res) {
  const TenantProvisionArgs& args = r.args;
  const openstack::Hub& hub = c_.hub();
  const std::string& domain = c_.info().domain_id;

  auto project = kpx::CreateProject(
      ctx, hub, {domain, {args.tenant.uuid, args.tenant.name}, "", args.parent_tenant.name});
  if (!project.ok()) return project.error();
  res.project_id = project->id;
  res.project_name = project->name;
  if (project->created) {
    // What the services keep of a project outlives the project: it goes first. A project
    // whose remains could not all be removed stays, and the row keeps naming it, so that a
    // deprovisioning finds both.
    mustRegister(ctx, [&hub, id = project->id, &res](const core::Context& ctx) {
      core::Error qos = kpx::DeleteQoSPolicy(ctx, hub, id);
      undoStep(ctx, "QoS policy", qos);
      core::Error access = kpx::DeleteProjectNetworkAccess(ctx, hub, id);
      undoStep(ctx, "network access", access);
      sdi::Scope scope;
      scope.project_id = id;
      core::Error quotas = openstack::WithScoped(
          ctx, hub, scope,
          [&](const core::Context& ctx, const std::shared_ptr<openstack::Hub>& scoped) {
            return kpx::DeleteProjectQuotas(ctx, *scoped, id);
          });
      undoStep(ctx, "quotas", quotas);
      if (qos || access || quotas) return;
      core::Error deleted = kpx::DeleteProject(ctx, hub, id);
      undoStep(ctx, "project", deleted);
      res.removed.project = !deleted;
    });
  }
  database::Tenant found;
  found.kpx_project_id = res.project_id;
  found.kpx_project_name = res.project_name;
  if (core::Error err = recordProgress(ctx, args.tenant.uuid, found)) return err;

  sdi::Scope scope;
  scope.project_id = res.project_id;
  core::Error err = openstack::WithScoped(
      ctx, hub, scope,
      [&](const core::Context& ctx, const std::shared_ptr<openstack::Hub>& scoped) {
        return configureProject(ctx, *scoped, r, res.project_id);
      });
  if (err) return err;
  if ((err = createTenantGroups(ctx, r, res))) return err;
  if ((err = addTenantToIDPGroups(ctx, r, res))) return err;
  return deployTenantVA(ctx, r, res);
}

core::Error provisioningCoordinator::configureProject(const core::Context& ctx,
                                                      const openstack::Hub& scoped, const run& r,
                                                      const std::string& project_id) {
  const logcore::Logger log = logcore::FromContext(ctx).With({{"project", project_id}});
  const core::Context lctx = logcore::WithLogger(ctx, log);
  quotasCoordinator quotas(c_);
  if (core::Error err = quotas.update(lctx, scoped, project_id, r.args.quotas, r.policy)) {
    return err;
  }
  log.Info("configuring security group");
  if (core::Error err = kpx::ConfigureSecurityGroup(lctx, scoped, project_id)) {
    return core::Wrap(err, "failed to configure default security group");
  }
  log.Info("ensuring QoS policy");
  if (auto qos = kpx::EnsureQoSPolicy(lctx, scoped, project_id); !qos.ok()) {
    return core::Wrap(qos.error(), "failed to ensure QoS policy");
  }
  if (core::Error err =
          quotas.updateInternetAccess(lctx, scoped, project_id, r.args.internet_access)) {
    return core::Wrap(err, "failed to update internet access");
  }
  return {};
}

core::Error provisioningCoordinator::createTenantGroups(const core::Context& ctx, const run& r,
                                                        provisionedResources& res) {
  using Create = core::Result<kpx::GroupResult> (*)(const core::Context&, const openstack::Hub&,
                                                    const std::string&, const std::string&,
                                                    const std::string&);
  using Delete =
      core::Error (*)(const core::Context&, const openstack::Hub&, const kpx::GroupDeleteArgs&);
  struct Step {
    Create create;
    Delete del;
    const char* failure;
    std::string* id;
    std::string* name;
    std::string database::Tenant::*id_column;
    std::string database::Tenant::*name_column;
    bool database::TenantClear::*removed;
  };
  const Step steps[] = {
      {kpx::CreateGroup, kpx::DeleteGroup, "failed to create group", &res.group_id, &res.group_name,
       &database::Tenant::group_id, &database::Tenant::group_name, &database::TenantClear::group},
      {kpx::CreateReaderGroup, kpx::DeleteReaderGroup, "failed to create reader group",
       &res.reader_group_id, &res.reader_group_name, &database::Tenant::reader_group_id,
       &database::Tenant::reader_group_name, &database::TenantClear::reader_group},
      {kpx::CreateSupportOperatorGroup, kpx::DeleteSupportOperatorGroup,
       "failed to create support operator group", &res.so_group_id, &res.so_group_name,
       &database::Tenant::support_operator_group_id, &database::Tenant::support_operator_group_name,
       &database::TenantClear::support_operator_group},
  };
  const openstack::Hub& hub = c_.hub();
  const kpx::GroupDeleteArgs where{c_.info().domain_id, res.project_id, res.project_name};
  for (const Step& step : steps) {
    auto group = step.create(ctx, hub, where.domain_id, where.project_id, where.project_name);
    if (!group.ok()) return core::Wrap(group.error(), step.failure);
    *step.id = group->id;
    *step.name = group->name;
    if (group->created) {
      mustRegister(ctx, [&hub, del = step.del, where,
                         removed = &(res.removed.*step.removed)](const core::Context& ctx) {
        core::Error deleted = del(ctx, hub, where);
        undoStep(ctx, "group", deleted);
        *removed = !deleted;
      });
    }
    database::Tenant found;
    found.*step.id_column = group->id;
    found.*step.name_column = group->name;
    if (core::Error err = recordProgress(ctx, r.args.tenant.uuid, found)) return err;
    // The admin group's image_upload right follows right after the group.
    if (step.id == &res.group_id && r.args.image_upload) {
      if (core::Error err =
              kpx::EnsureImageUploadOnAdminGroup(ctx, hub, res.project_id, res.group_id)) {
        return core::Wrap(err, "failed to bind image_upload on admin group");
      }
    }
  }
  return {};
}

core::Error provisioningCoordinator::addTenantToIDPGroups(const core::Context& ctx, const run& r,
                                                          const provisionedResources& res) {
  const std::string tenant = r.args.tenant.uuid.String();
  const std::vector<webcpx::GroupRole> rules = {
      {res.group_name, "partner_admin|company_admin|protection_admin"},
      {res.reader_group_name, "readonly_admin|protection_ro_admin"},
      {res.so_group_name, "dr_support_operator"}};
  const webcp::API& panel = c_.webcp();
  const std::string& domain = c_.info().domain_id;
  for (const std::string& idp : identityProviders()) {
    // A rollback takes away only the rules this run appended: those found (a live tenant's, or
    // an earlier run's that a deprovisioning will remove) stay. They are known before the write,
    // so a write whose answer was lost is undone too.
    std::vector<std::string> added;
    core::Error err = webcpx::AddTenantRulesToIDP(ctx, panel, domain, idp, tenant, rules, &added);
    if (!added.empty()) {
      mustRegister(ctx, [&panel, domain, idp, tenant, added](const core::Context& ctx) {
        undoStep(ctx, "identity-provider rules",
                 webcpx::RemoveTenantRulesFromIDP(ctx, panel, domain, idp, tenant, added));
      });
    }
    if (err) return errorx::WithMessagef(err, "failed to add tenant to IDP {}", idp);
  }
  return {};
}

core::Error provisioningCoordinator::deployTenantVA(const core::Context& ctx, const run& r,
                                                    provisionedResources& res) {
  const openstack::Hub& hub = c_.hub();
  const std::string& domain = c_.info().domain_id;
  const uuidx::UUID& uuid = r.args.tenant.uuid;
  const logcore::Logger log = logcore::FromContext(ctx);
  database::Database& db = c_.db();

  std::optional<database::VADeployment> deployment;
  core::Error err = db.WithTx(ctx, [&](const core::Context& ctx, database::Executor& ex) {
    auto got = db.VADeployments().GetByTenantUUID(ctx, ex, uuid);
    if (got.ok()) {
      deployment = std::move(*got);
      return core::Error();
    }
    return core::Is(got.error(), database::kVADeploymentNotFound) ? core::Error() : got.error();
  });
  if (err) return core::Wrap(err, "failed to get VA deployment");

  // A running appliance works with its service user's password: replacing the user would cut
  // it off, and its deployment is not repeated. The user is kept.
  if (deployment && deployment->status == database::VADeploymentStatus::kDeployed) {
    const std::string name = kpx::VAUserName(res.project_name);
    auto users = hub.Keystone().Users().List(ctx, {.domain_id = domain, .name = name});
    if (!users.ok()) return core::Wrap(users.error(), "failed to find VA user");
    const keystone::User* kept = nullptr;
    for (const auto& u : *users) {
      if (kept == nullptr || (r.prior_va_user_id && u.id == *r.prior_va_user_id)) kept = &u;
    }
    if (kept != nullptr) {
      log.Info("appliance is deployed; keeping its VA user", {{"va-user-id", kept->id}});
      res.va_user_id = kept->id;
      res.va_user_name = kept->name;
      return {};
    }
    log.Warn("deployed appliance has no VA user; creating one", {{"va-user-name", name}});
  }

  auto user = kpx::CreateVAUser(ctx, hub, domain, res.project_id, res.project_name);
  if (!user.ok()) return core::Wrap(user.error(), "failed to create VA user");
  res.va_user_id = user->id;
  res.va_user_name = user->name;
  mustRegister(ctx, [&hub, id = user->id, &res](const core::Context& ctx) {
    core::Error deleted = kpx::DeleteVAUser(ctx, hub, id);
    undoStep(ctx, "VA user", deleted);
    res.removed.va_user = !deleted;
  });
  database::Tenant found;
  found.kpx_va_user_id = user->id;
  found.kpx_va_user_name = user->name;
  if ((err = recordProgress(ctx, uuid, found))) return err;

  va::DeployArgs deploy;
  deploy.TenantUUID = uuid;
  deploy.KPXProjectID = res.project_id;
  deploy.KPXProjectName = res.project_name;
  deploy.VAPersonalTenantIDStr = r.args.va_personal_tenant_id;
  deploy.RegistrationToken = r.token;
  deploy.VAUserName = user->name;
  deploy.VAUserPassword = user->password;
  deploy.StoragePolicyName = r.policy.name;
  deploy.NewActivity = r.args.new_activity;
  auto deployed = c_.vaDeployer().DeployVA(ctx, deploy);
  if (!deployed.ok()) return core::Wrap(deployed.error(), "failed to deploy VA");
  return {};
}

}  // namespace provisioning
