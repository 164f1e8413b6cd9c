/*
 * Finds roles inside the connector's domain that carry one of three stale names. Each one's
 * assignments are copied onto the global role of the same name, and the stale role is deleted once
 * every assignment has a twin there. Run loads the configuration, scopes the cluster client to the
 * domain and passes each matching role to migrateAndDelete. A failure on one role is recorded and
 * logged, and the loop goes on. Only a failed scope or a failed listing of the domain's roles
 * fails the whole run.
 */
#include "connector/internal/reconcile/domain_scoped_role_cleanup.h"

#include <algorithm>
#include <utility>

#include "connector/internal/openstack/sdi/identity_roles.h"
#include "connector/internal/provisioning/kpx/assignments.h"
#include "connector/internal/reconcile/domain_scope.h"
#include "connector/internal/reconcile/load_configuration.h"
#include "connector/internal/reconcile/record.h"
#include "pkg/errorx/errorx.h"
#include "pkg/logcore/context.h"
#include "pkg/strx/strx.h"

namespace reconcile {
namespace {

// Matched exactly against role names. Each name must also exist as a global role, or
// resolveGlobalRoleID fails for it.
constexpr const char* kStaleRoleNames[] = {"guest_exec", "project_reader", "dr_customer_support"};

bool isStaleName(const std::string& name) {
  return std::find(std::begin(kStaleRoleNames), std::end(kStaleRoleNames), name) !=
         std::end(kStaleRoleNames);
}

// The global role is the first listed role with this name and no domain_id. Roles scoped to any
// domain are skipped.
core::Result<std::string> resolveGlobalRoleID(const core::Context& ctx, const openstack::Hub& hub,
                                              const std::string& name) {
  auto roles = hub.Keystone().Roles().List(ctx, {.name = name});
  if (!roles.ok()) {
    return errorx::WithMessagef(roles.error(), "failed to list roles for {}", strx::Quote(name));
  }
  for (const auto& r : *roles) {
    if (r.domain_id.empty()) return r.id;
  }
  return core::New("global role " + strx::Quote(name) + " not found");
}

core::Result<std::vector<kpx::ListedAssignment>> listRoleAssignments(const core::Context& ctx,
                                                                     const openstack::Hub& hub,
                                                                     const std::string& role_id) {
  return kpx::ListRoleAssignments(ctx, hub, role_id);
}

// The assignment's holder and place: (actor, target), either empty when it has none.
std::pair<std::string, std::string> actorAndTarget(const kpx::ListedAssignment& a) {
  // A user is taken over a group, and a project over a domain. For example, a system assignment of
  // a user gives (user, ""), which callers treat as an unsupported shape.
  return {a.user_id.empty() ? a.group_id : a.user_id,
          a.project_id.empty() ? a.domain_id : a.project_id};
}

core::Error unsupportedShape(const kpx::ListedAssignment& a) {
  return core::New(fmt::format(
      "unsupported assignment shape (user={} group={} project={} domain={}); not deleting",
      strx::Quote(a.user_id), strx::Quote(a.group_id), strx::Quote(a.project_id),
      strx::Quote(a.domain_id)));
}

// The same holder, place and inheritance, whatever the role.
bool sameGrant(const kpx::ListedAssignment& a, const kpx::ListedAssignment& b) {
  // The role is left out of the comparison, so a stale assignment can be matched against one on
  // the global role.
  return a.user_id == b.user_id && a.group_id == b.group_id && a.project_id == b.project_id &&
         a.domain_id == b.domain_id && a.inherited == b.inherited;
}

// Moves the assignments of one stale role onto the global role of its name and deletes it;
// the number of assignments re-created, also when an error ends it.
std::pair<int, core::Error> migrateAndDelete(const core::Context& ctx, const openstack::Hub& hub,
                                             const sdi::Role& role) {
  auto global = resolveGlobalRoleID(ctx, hub, role.name);
  if (!global.ok()) return {0, global.error()};
  auto listed = listRoleAssignments(ctx, hub, role.id);
  if (!listed.ok()) return {0, core::Wrap(listed.error(), "failed to list assignments")};
  // What the global role already holds is not sent again: a role kept by an assignment that
  // cannot move would otherwise have its other assignments re-sent at every run.
  auto held = listRoleAssignments(ctx, hub, *global);
  if (!held.ok()) {
    return {0, core::Wrap(held.error(), "failed to list assignments of the global role")};
  }
  // Counts only the assignments actually sent. Ones the global role already holds are skipped, so
  // a second run reports 0.
  int count = 0;
  for (const kpx::ListedAssignment& a : *listed) {
    auto [actor, target] = actorAndTarget(a);
    // One unsupported assignment stops this role at once. Assignments re-created before it stay in
    // place.
    if (actor.empty() || target.empty()) return {count, unsupportedShape(a)};
    if (std::any_of(held->begin(), held->end(),
                    [&](const kpx::ListedAssignment& t) { return sameGrant(a, t); })) {
      continue;
    }
    // Inherited stays inherited: a plain grant on the domain would give the role on the
    // domain itself and take it from the projects below.
    if (core::Error err = kpx::AssignLike(ctx, hub, *global, a)) {
      return {count, errorx::WithMessagef(err, "failed to re-bind assignment onto global role {}",
                                          *global)};
    }
    ++count;
  }
  // Listed again right before the deletion: an assignment made meanwhile, or one whose twin
  // is missing, keeps the role.
  auto again = listRoleAssignments(ctx, hub, role.id);
  if (!again.ok()) return {count, core::Wrap(again.error(), "failed to list assignments")};
  // The global role is listed again too, so a twin removed since the copies were made is noticed.
  auto twins = listRoleAssignments(ctx, hub, *global);
  if (!twins.ok()) {
    return {count, core::Wrap(twins.error(), "failed to list assignments of the global role")};
  }
  for (const kpx::ListedAssignment& a : *again) {
    auto [actor, target] = actorAndTarget(a);
    if (actor.empty() || target.empty()) return {count, unsupportedShape(a)};
    const bool twin = std::any_of(twins->begin(), twins->end(),
                                  [&](const kpx::ListedAssignment& t) { return sameGrant(a, t); });
    // A single missing twin keeps the role. The count of copies made earlier is still returned.
    if (!twin) {
      return {count, core::New(fmt::format("assignment of {} on {} has no twin on global role "
                                           "{}; not deleting",
                                           actor, target, *global))};
    }
  }
  // Only reached when every current assignment has a twin. An empty role, with nothing to move, is
  // deleted straight away.
  if (core::Error err = hub.Keystone().Roles().Delete(ctx, role.id)) {
    return {count, core::Wrap(err, "failed to delete role")};
  }
  return {count, {}};
}

class domainScopedRoleCleanupReconciler final : public Reconciler {
 public:
  explicit domainScopedRoleCleanupReconciler(Deps deps) : deps_(std::move(deps)) {}

  std::string Description() const override {
    return "Moves the assignments of stale domain roles onto the global roles and deletes them";
  }
  std::string Name() const override { return "domain-scoped-role-cleanup"; }

  Outcome Run(const core::Context& ctx) const override {
    // No config-row lock is taken here: this pass reads only the domain id and never writes the
    // row.
    auto cfg = LoadConfiguration(ctx, deps_);
    if (!cfg.ok()) return {nullptr, cfg.error()};
    const logcore::Logger log = logcore::FromContext(ctx);
    DomainScopedRoleCleanupResult result;
    result.domain_id = cfg->domain_id;
    core::Error err = WithDomainScope(
        ctx, deps_, cfg->domain_id,
        [&](const core::Context& ctx, const std::shared_ptr<openstack::Hub>& hub) {
          // Roles are listed by domain_id, and each role's domain_id is checked again below, so a
          // role of another domain is never touched even if it is returned.
          auto roles = hub->Keystone().Roles().List(ctx, {.domain_id = cfg->domain_id});
          if (!roles.ok()) {
            return errorx::WithMessagef(
                roles.error(), "failed to list domain-scoped roles in domain {}", cfg->domain_id);
          }
          for (const sdi::Role& role : *roles) {
            if (!isStaleName(role.name) || role.domain_id != cfg->domain_id) continue;
            auto [count, e] = migrateAndDelete(ctx, *hub, role);
            // Added before the error check, so copies made before a failure still count in the
            // result.
            result.migrated_assignments += count;
            if (e) {
              result.failures.push_back(role.name + " (" + role.id + "): " + e.text());
              log.Warn("failed to clean up domain-scoped role; will retry on next reconcile",
                       {logcore::Str("role", role.name), logcore::Str("role_id", role.id),
                        logcore::NamedErr("error", e)});
              // One role's failure does not end the pass. A non-empty failures list makes the
              // result Incomplete, and the role is looked at again on the next run.
              continue;
            }
            result.deleted_roles.push_back(role.name + " (" + role.id + ")");
            log.Info("deleted stale domain-scoped role",
                     {logcore::Str("role", role.name), logcore::Str("role_id", role.id),
                      logcore::Int("migrated_assignments", count)});
          }
          return core::Error();
        });
    // Only a failed scope or a failed role listing reaches here. Failures of single roles are
    // already in result.
    if (err) return {nullptr, err};
    return {MakeResult(std::move(result)), {}};
  }

 private:
  Deps deps_;
};

}  // namespace

std::shared_ptr<const Reconciler> NewDomainScopedRoleCleanup(Deps deps) {
  return std::make_shared<domainScopedRoleCleanupReconciler>(std::move(deps));
}

}  // namespace reconcile
