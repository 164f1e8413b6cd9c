#include "connector/internal/reconcile/domain_admin_group.h"

#include <utility>

#include "connector/internal/database/config_row_lock.h"
#include "connector/internal/provisioning/kpx/groups.h"
#include "connector/internal/reconcile/domain_scope.h"
#include "connector/internal/reconcile/load_configuration.h"
#include "connector/internal/reconcile/record.h"
#include "pkg/logcore/context.h"

namespace reconcile {
namespace {

constexpr char kDomainAdminGroupName[] = "domain-admin";

class domainAdminGroupReconciler final : public Reconciler {
 public:
  explicit domainAdminGroupReconciler(Deps deps) : deps_(std::move(deps)) {}

  std::string Description() const override {
    return "Makes sure the domain admin group exists with its domain roles and is stored";
  }
  std::string Name() const override { return "domain-admin-group"; }

  Outcome Run(const core::Context& ctx) const override {
    // The row's writers' lock, held from the read of the row to the write of the group id:
    // an id another writer stores meanwhile is not written over with one decided on the row
    // as it was before.
    auto held = database::LockConfigRow(ctx);
    if (!held.ok()) return {nullptr, held.error()};
    auto cfg = LoadConfiguration(ctx, deps_);
    if (!cfg.ok()) return {nullptr, cfg.error()};
    logcore::FromContext(ctx).Info("Reconciling zarn velt domain admin group",
                                   {logcore::Str("domain_id", cfg->domain_id)});

    kpx::GroupResult group;
    core::Error err = WithDomainScope(
        ctx, deps_, cfg->domain_id,
        [&](const core::Context& ctx, const std::shared_ptr<openstack::Hub>& hub) {
          // A group already in place is only read: a healed cluster gets no write.
          if (!cfg->domain_admin_group_id.empty()) {
            auto in_place =
                kpx::DomainAdminGroupInPlace(ctx, *hub, cfg->domain_id, cfg->domain_admin_group_id);
            if (in_place.ok() && *in_place) {
              group = {cfg->domain_admin_group_id, kDomainAdminGroupName, false};
              return core::Error();
            }
          }
          auto ensured = kpx::EnsureDomainAdminGroup(
              ctx, *hub, cfg->domain_id, kDomainAdminGroupName, cfg->domain_admin_group_id);
          if (!ensured.ok()) return ensured.error();
          group = *ensured;
          return core::Error();
        });
    if (err) return {nullptr, core::Wrap(err, "failed to ensure zarn velt domain admin group")};

    if (group.id != cfg->domain_admin_group_id) {
      // Only the group id column: the rest of the row may be changed by its own writers
      // meanwhile, and a whole-row write would undo their changes.
      err = deps_.db->WithTx(ctx, [&](const core::Context& ctx, database::Executor& ex) {
        return deps_.config_store->UpdateDomainAdminGroupID(ctx, ex, cfg->domain_id, group.id);
      });
      if (err) return {nullptr, core::Wrap(err, "failed to persist domain admin group ID")};
    }
    return {MakeResult(DomainAdminGroupResult{cfg->domain_id, group.id, group.name}), {}};
  }

 private:
  Deps deps_;
};

}  // namespace

std::shared_ptr<const Reconciler> NewDomainAdminGroup(Deps deps) {
  return std::make_shared<domainAdminGroupReconciler>(std::move(deps));
}

}  // namespace reconcile
