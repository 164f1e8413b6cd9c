/*
 * For every registration, each locked, active tenant gets a reader group and a support-operator
 * group if its row lacks them. The registration's tenants are then sent to its identity providers
 * as three group-to-role rules per tenant. Run opens one domain scope with a role cache and walks
 * the registrations in order. reconcileRegistration locks the tenants and lists them again, then
 * hands the locked ones to reconcileTenantGroups, which creates and stores groups and builds rule
 * entries for refreshIDPMappings. A failure for one tenant or one provider is recorded in the
 * shared result and the pass continues; only a tenant listing error stops it.
 */
#include "connector/internal/reconcile/reader_support_operator_groups.h"

#include <map>
#include <optional>
#include <utility>

#include "connector/internal/provisioning/kpx/groups.h"
#include "connector/internal/provisioning/kpx/roles.h"
#include "connector/internal/provisioning/webcpx/idp_rules.h"
#include "connector/internal/reconcile/domain_scope.h"
#include "connector/internal/reconcile/live_tenants.h"
#include "connector/internal/reconcile/load_configuration.h"
#include "connector/internal/reconcile/record.h"
#include "connector/internal/reconcile/tenant_lock.h"
#include "pkg/errorx/errorx.h"
#include "pkg/logcore/context.h"

namespace reconcile {
namespace {

using CreateFn = core::Result<kpx::GroupResult> (*)(const core::Context&, const openstack::Hub&,
                                                    const std::string&, const std::string&,
                                                    const std::string&);

// Live, with a project to hang the groups on.
bool IsActive(const database::Tenant& t) {
  // Both project fields are required because group creation passes the project's ID and name to
  // the create function.
  return IsLive(t) && !Text(t.kpx_project_id).empty() && !Text(t.kpx_project_name).empty();
}

// Holds the ID and name of a group made in this pass; they are stored on the row and used to name
// its rule.
struct Made {
  std::string id;
  std::string name;
};

// The group of `kind` when the row has none: found or made with its role on the project. A
// failure is recorded for the tenant and gives none.
std::optional<Made> tryCreateGroup(const core::Context& ctx, const openstack::Hub& hub,
                                   const std::string& stored_id, const std::string& kind,
                                   CreateFn create, const std::string& domain_id,
                                   const database::Tenant& t,
                                   ReaderSupportOperatorGroupsResult& result) {
  // A stored ID and a failed creation both return nullopt, so the caller tells them apart by the
  // stored IDs, not by the return value.
  if (!stored_id.empty()) return std::nullopt;
  auto made = create(ctx, hub, domain_id, Text(t.kpx_project_id), Text(t.kpx_project_name));
  if (!made.ok()) {
    const std::string uuid = t.uuid.String();
    result.tenant_failures.push_back({uuid, "create " + kind + " group: " + made.error().text()});
    logcore::FromContext(ctx).Warn(
        "Failed to create " + kind + " group",
        {logcore::Str("tenant_uuid", uuid), logcore::NamedErr("error", made.error())});
    return std::nullopt;
  }
  return Made{made->id, made->name};
}

class readerSupportOperatorGroupsReconciler final : public Reconciler {
 public:
  explicit readerSupportOperatorGroupsReconciler(Deps deps) : deps_(std::move(deps)) {}

  std::string Description() const override {
    return "Gives every tenant with an admin group its reader and support-operator groups and "
           "the three identity-provider rules";
  }
  std::string Name() const override { return "reader-support-operator-groups"; }

  Outcome Run(const core::Context& ctx) const override {
    auto pass = StartRegistrationPass(ctx, deps_, "Reconciling reader and support-operator groups");
    if (!pass.ok()) return {nullptr, pass.error()};
    // These point into pass, which lives until Run returns and so outlasts the scope callback that
    // reads them.
    const database::ZarnVeltConfiguration* cfg = &pass->cfg;
    const std::vector<logic::Registration>* regs = &pass->regs;

    ReaderSupportOperatorGroupsResult result;
    // Nothing to repair, and no reason to log in.
    if (regs->empty()) return {MakeResult(std::move(result)), {}};
    const webcp::API& panel = deps_.zv_hub->WebCP();
    // Every group of the pass gets its role from one look-up per role name.
    core::Error err = WithDomainScope(
        kpx::WithRoleCache(ctx), deps_, cfg->domain_id,
        [&](const core::Context& ctx, const std::shared_ptr<openstack::Hub>& hub) {
          // Registrations run in order, and the first listing error returns from the callback, so
          // later registrations are not visited. Counts gathered so far still go back alongside
          // that error.
          for (const logic::Registration& reg : *regs) {
            if (core::Error e =
                    reconcileRegistration(ctx, *hub, panel, cfg->domain_id, reg, result)) {
              return errorx::WithMessagef(e, "failed to list tenants for registration {}", reg.id);
            }
          }
          return core::Error();
        });
    return {MakeResult(std::move(result)), err};
  }

 private:
  // The tenants of one registration under their locks, then the rules; only a tenant listing
  // error is returned.
  core::Error reconcileRegistration(const core::Context& ctx, const openstack::Hub& hub,
                                    const webcp::API& panel, const std::string& domain_id,
                                    const logic::Registration& reg,
                                    ReaderSupportOperatorGroupsResult& result) const {
    auto listed = collectActiveTenants(ctx, reg.id);
    if (!listed.ok()) return listed.error();
    // The guards stay in this map until the function returns, so group creation and the rule
    // refresh below run with every held tenant locked. A tenant held by another task is counted as
    // skipped and gets nothing in this pass.
    std::map<uuidx::UUID, provisioning::TenantLocks::Guard> held;
    for (const database::Tenant& t : *listed) {
      auto guard = TryLockTenant(t.uuid);
      if (!guard) {
        ++result.tenants_skipped;
        logcore::FromContext(ctx).Warn("Skipping tenant held by a running task",
                                       {logcore::Str("tenant_uuid", t.uuid.String()),
                                        logcore::Str("reason", std::string(kTenantBusy))});
        continue;
      }
      held.emplace(t.uuid, std::move(*guard));
    }
    // With no tenant locked, neither the second listing nor the rule refresh runs for this
    // registration.
    if (held.empty()) return {};
    // Listed again under the locks: a tenant deprovisioned since the first listing is gone
    // here and gets neither groups nor rules.
    auto now = collectActiveTenants(ctx, reg.id);
    if (!now.ok()) return now.error();
    std::vector<database::Tenant> mine;
    // Only tenants that are both locked and still active are kept. A tenant that became active
    // after the first listing holds no lock and is left for a later pass.
    for (auto& t : *now) {
      if (held.contains(t.uuid)) mine.push_back(std::move(t));
    }
    auto entries = reconcileTenantGroups(ctx, hub, domain_id, result, mine);
    refreshIDPMappings(ctx, panel, domain_id, entries, reg, result);
    return {};
  }

  core::Result<std::vector<database::Tenant>> collectActiveTenants(const core::Context& ctx,
                                                                   int64_t registration_id) const {
    // Tenants that are not live or lack a project are dropped here, so they are never locked,
    // skipped or counted.
    auto rows = ListTenants(ctx, deps_, registration_id);
    if (!rows.ok()) return rows.error();
    std::vector<database::Tenant> active;
    for (auto& t : *rows) {
      if (IsActive(t)) active.push_back(std::move(t));
    }
    return active;
  }

  std::vector<webcpx::IDPTenantMappingArgs> reconcileTenantGroups(
      const core::Context& ctx, const openstack::Hub& hub, const std::string& domain_id,
      ReaderSupportOperatorGroupsResult& result,
      const std::vector<database::Tenant>& tenants) const {
    const logcore::Logger log = logcore::FromContext(ctx);
    std::vector<webcpx::IDPTenantMappingArgs> entries;
    for (const database::Tenant& t : tenants) {
      const std::string uuid = t.uuid.String();
      // A tenant without an admin group gets no groups and adds no rule entries, because the rule
      // names below may be derived from the admin group's name.
      if (t.group_name.empty()) {
        ++result.tenants_skipped;
        log.Warn("Skipping tenant with no admin group", {logcore::Str("tenant_uuid", uuid)});
        continue;
      }
      // Reader and support-operator groups are tried independently. If one fails, the other is
      // still tried, and each created group adds to its own counter.
      auto reader = tryCreateGroup(ctx, hub, t.reader_group_id, "reader", &kpx::CreateReaderGroup,
                                   domain_id, t, result);
      if (reader) ++result.reader_groups_created;
      auto so = tryCreateGroup(ctx, hub, t.support_operator_group_id, "support-operator",
                               &kpx::CreateSupportOperatorGroup, domain_id, t, result);
      if (so) ++result.support_operator_groups_created;

      if (reader || so) {
        // Only groups made in this pass go into the assignment, which is written in its own
        // transaction per tenant. If the write fails, that is recorded, but the rule entries are
        // still built from the names just made.
        database::GroupAssignment pairs;
        if (reader) {
          pairs.reader_group_id = reader->id;
          pairs.reader_group_name = reader->name;
        }
        if (so) {
          pairs.support_operator_group_id = so->id;
          pairs.support_operator_group_name = so->name;
        }
        core::Error err =
            deps_.db->WithTx(ctx, [&](const core::Context& ctx, database::Executor& ex) {
              return deps_.db->Tenants().UpdateGroupAssignment(ctx, ex, t.uuid, pairs);
            });
        if (err) {
          result.tenant_failures.push_back({uuid, "persist group ids: " + err.text()});
          log.Warn("Failed to persist tenant group assignment",
                   {logcore::Str("tenant_uuid", uuid), logcore::NamedErr("error", err)});
        }
      } else if (!t.reader_group_id.empty() && !t.support_operator_group_id.empty()) {
        // A tenant counts as complete only when nothing was made and both IDs were already stored.
        // A tenant whose creation failed is counted in neither place.
        ++result.tenants_already_complete;
      }

      // The name comes from the group just made if there is one, then the stored name, then the
      // admin group's name plus the suffix. For example, with admin group ops, no stored reader
      // name and a failed reader creation, the reader rule is named ops-ro.
      auto name = [&](const std::optional<Made>& made, const std::string& stored,
                      const char* suffix) {
        if (made) return made->name;
        return stored.empty() ? t.group_name + suffix : stored;
      };
      // Three entries per tenant, admin first, are sent for every locked tenant with an admin
      // group, whether or not anything was created.
      entries.push_back({uuid, t.group_name, webcpx::kAdminRolePattern});
      entries.push_back(
          {uuid, name(reader, t.reader_group_name, "-ro"), webcpx::kReaderRolePattern});
      entries.push_back(
          {uuid, name(so, t.support_operator_group_name, "-so"), webcpx::kSupportRolePattern});
    }
    return entries;
  }

  void refreshIDPMappings(const core::Context& ctx, const webcp::API& panel,
                          const std::string& domain_id,
                          const std::vector<webcpx::IDPTenantMappingArgs>& entries,
                          const logic::Registration& reg,
                          ReaderSupportOperatorGroupsResult& result) const {
    if (entries.empty()) return;
    // The same entries go to both the global and the dc provider. A provider with an empty ID is
    // skipped, and a failure on one does not stop the other from being refreshed.
    const std::pair<const char*, std::string> idps[] = {{"global", Text(reg.idp_id)},
                                                        {"dc", Text(reg.dc_idp_id)}};
    for (const auto& [kind, idp_id] : idps) {
      if (idp_id.empty()) continue;
      // Takes the provider's rule lock, shared with every other writer of its rules.
      core::Error err = webcpx::AddTenantsToIDPGroup(ctx, panel, domain_id, idp_id, entries);
      if (err) {
        result.idp_mapping_failures.push_back({idp_id, err.text()});
        logcore::FromContext(ctx).Warn(
            "Failed to refresh IdP mapping",
            {logcore::Str("idp_kind", kind), logcore::Str("idp_id", idp_id),
             logcore::NamedErr("error", err)});
        continue;
      }
      ++result.idp_mappings_refreshed;
    }
  }

  Deps deps_;
};

}  // namespace

std::shared_ptr<const Reconciler> NewReaderSupportOperatorGroups(Deps deps) {
  return std::make_shared<readerSupportOperatorGroupsReconciler>(std::move(deps));
}

}  // namespace reconcile
