/*
 * Backfill pass for live tenants. For each registration of a provisioned domain, it finds live
 * tenants that lack any of their six group columns. It gets their admin, reader and
 * support-operator groups under a login scoped to the tenant's project, then stores the groups'
 * ids and names. Run opens one domain-scoped session that shares a role cache.
 * collectCandidateTenants lists each registration's live tenants. For each of them, healTenants
 * checks the listed row, takes the tenant's lock, checks the locked row again, calls
 * ensureGroupsScoped, and writes the result in its own transaction. A failure for one tenant is
 * counted and the loop goes on; a failed listing ends the pass with that error.
 */
#include "connector/internal/reconcile/tenant_group_backfill.h"

#include <utility>

#include "connector/internal/provisioning/kpx/groups.h"
#include "connector/internal/provisioning/kpx/roles.h"
#include "connector/internal/reconcile/domain_scope.h"
#include "connector/internal/reconcile/live_tenants.h"
#include "connector/internal/reconcile/load_configuration.h"
#include "connector/internal/reconcile/record.h"
#include "connector/internal/reconcile/tenant_lock.h"
#include "pkg/errorx/errorx.h"
#include "pkg/logcore/context.h"

namespace reconcile {

// Incomplete when any tenant failed or was skipped as busy. Other skip reasons, such as
// kNoProjectReason, leave the result complete.
bool TenantGroupBackfillResult::Incomplete() const {
  if (!failures.empty()) return true;
  for (const auto& s : skipped) {
    if (s.reason == kTenantBusy) return true;
  }
  return false;
}

namespace {

// All six columns must be non-empty; one empty name is enough to send the tenant to healing.
bool HasAllPointers(const database::Tenant& t) {
  return !t.group_id.empty() && !t.group_name.empty() && !t.reader_group_id.empty() &&
         !t.reader_group_name.empty() && !t.support_operator_group_id.empty() &&
         !t.support_operator_group_name.empty();
}

class tenantGroupBackfillReconciler final : public Reconciler {
 public:
  explicit tenantGroupBackfillReconciler(Deps deps) : deps_(std::move(deps)) {}

  std::string Description() const override {
    return "Gives every live tenant its admin, reader and support-operator groups and stores "
           "their ids";
  }
  std::string Name() const override { return "tenant-group-backfill"; }

  Outcome Run(const core::Context& ctx) const override {
    auto pass = StartRegistrationPass(ctx, deps_, "Reconciling per-tenant group backfill");
    // A failure to start the pass returns no record at all.
    if (!pass.ok()) return {nullptr, pass.error()};
    // These pointers refer into pass, which lives until Run returns.
    const database::ZarnVeltConfiguration* cfg = &pass->cfg;
    const std::vector<logic::Registration>* regs = &pass->regs;

    TenantGroupBackfillResult result;
    // Nothing to repair, and no reason to log in.
    if (regs->empty()) return {MakeResult(std::move(result)), {}};
    // Every group of the pass gets its role from one look-up per role name.
    core::Error err = WithDomainScope(
        kpx::WithRoleCache(ctx), deps_, cfg->domain_id,
        [&](const core::Context& ctx, const std::shared_ptr<openstack::Hub>& hub) {
          // A listing error returns from the callback, so the remaining registrations are not
          // visited. The counts gathered so far are still returned with that error.
          for (const logic::Registration& reg : *regs) {
            auto candidates = collectCandidateTenants(ctx, reg.id);
            if (!candidates.ok()) {
              return errorx::WithMessagef(candidates.error(),
                                          "failed to list tenants for registration {}", reg.id);
            }
            healTenants(ctx, *hub, cfg->domain_id, result, *candidates);
          }
          return core::Error();
        });
    return {MakeResult(std::move(result)), err};
  }

 private:
  core::Result<std::vector<database::Tenant>> collectCandidateTenants(
      const core::Context& ctx, int64_t registration_id) const {
    auto rows = ListTenants(ctx, deps_, registration_id);
    if (!rows.ok()) return rows.error();
    std::vector<database::Tenant> live;
    for (auto& t : *rows) {
      // Tenants that are not live are dropped here and appear in no count.
      if (IsLive(t)) live.push_back(std::move(t));
    }
    return live;
  }

  void healTenants(const core::Context& ctx, const openstack::Hub& hub,
                   const std::string& domain_id, TenantGroupBackfillResult& result,
                   const std::vector<database::Tenant>& candidates) const {
    const logcore::Logger log = logcore::FromContext(ctx);
    for (const database::Tenant& listed : candidates) {
      const std::string uuid = listed.uuid.String();
      // Checking the listed row first avoids taking the lock for tenants that are already
      // complete.
      if (HasAllPointers(listed)) {
        ++result.already_set;
        continue;
      }
      TakenTenant taken = TakeTenant(ctx, deps_, listed.uuid);
      // When this is false the tenant is passed over in this pass; what goes into result is
      // decided by RecordUnlessTaken.
      if (!RecordUnlessTaken(taken, uuid, result)) continue;
      const database::Tenant& t = taken.row;
      // Checked again on the locked row, which may differ from the listed one if another writer
      // filled the columns in between.
      if (HasAllPointers(t)) {
        ++result.already_set;
        continue;
      }
      // The groups are made under a login scoped to the project, so a tenant missing either
      // project text cannot be healed.
      if (Text(t.kpx_project_id).empty() || Text(t.kpx_project_name).empty()) {
        result.skipped.push_back({uuid, kNoProjectReason});
        continue;
      }
      // The groups are made before the write. If the write below fails, they stay on the cluster
      // while the tenant's columns stay empty.
      auto groups = ensureGroupsScoped(ctx, hub, domain_id, t);
      if (!groups.ok()) {
        result.failures.push_back(
            {uuid, "ensure tenant groups (project-scoped): " + groups.error().text()});
        log.Warn("Failed to ensure tenant groups for tenant",
                 {logcore::Str("tenant_uuid", uuid),
                  logcore::Str("project_name", Text(t.kpx_project_name)),
                  logcore::NamedErr("error", groups.error())});
        continue;
      }
      core::Error err =
          deps_.db->WithTx(ctx, [&](const core::Context& ctx, database::Executor& ex) {
            return deps_.db->Tenants().UpdateGroupAssignment(ctx, ex, t.uuid, *groups);
          });
      if (err) {
        result.failures.push_back({uuid, "persist tenant group pointers: " + err.text()});
        log.Warn("Failed to persist tenant group pointers",
                 {logcore::Str("tenant_uuid", uuid), logcore::NamedErr("error", err)});
        continue;
      }
      ++result.healed;
    }
  }

  // The three groups, found or made with a login scoped to the tenant's project, as the
  // tenant's provisioning makes them.
  core::Result<database::GroupAssignment> ensureGroupsScoped(const core::Context& ctx,
                                                             const openstack::Hub& hub,
                                                             const std::string& domain_id,
                                                             const database::Tenant& t) const {
    const std::string project_id = Text(t.kpx_project_id);
    const std::string project_name = Text(t.kpx_project_name);
    database::GroupAssignment out;
    sdi::Scope scope;
    scope.project_id = project_id;
    core::Error err = openstack::WithScoped(
        ctx, hub, scope,
        [&](const core::Context& ctx, const std::shared_ptr<openstack::Hub>& scoped) {
          auto admin = kpx::CreateGroup(ctx, *scoped, domain_id, project_id, project_name);
          // Each error is wrapped with its group's role, giving failure texts such as "ensure
          // tenant groups (project-scoped): admin: <error>". Once a group fails, the groups after
          // it are not attempted.
          if (!admin.ok()) return core::Wrap(admin.error(), "admin");
          auto reader = kpx::CreateReaderGroup(ctx, *scoped, domain_id, project_id, project_name);
          if (!reader.ok()) return core::Wrap(reader.error(), "reader");
          auto so =
              kpx::CreateSupportOperatorGroup(ctx, *scoped, domain_id, project_id, project_name);
          if (!so.ok()) return core::Wrap(so.error(), "support-operator");
          // out is set only when all three groups succeed.
          out = {admin->id, admin->name, reader->id, reader->name, so->id, so->name};
          return core::Error();
        });
    if (err) return err;
    return out;
  }

  Deps deps_;
};

}  // namespace

// Deps is moved into the reconciler, which keeps it for every Run.
std::shared_ptr<const Reconciler> NewTenantGroupBackfill(Deps deps) {
  return std::make_shared<tenantGroupBackfillReconciler>(std::move(deps));
}

}  // namespace reconcile
