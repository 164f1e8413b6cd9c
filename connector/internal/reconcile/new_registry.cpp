#include "connector/internal/reconcile/new_registry.h"

#include <string>
#include <utility>

#include "connector/internal/reconcile/domain_admin_group.h"
#include "connector/internal/reconcile/domain_scoped_role_cleanup.h"
#include "connector/internal/reconcile/errors.h"
#include "connector/internal/reconcile/image_upload.h"
#include "connector/internal/reconcile/load_configuration.h"
#include "connector/internal/reconcile/partner_access.h"
#include "connector/internal/reconcile/reader_support_operator_groups.h"
#include "connector/internal/reconcile/tenant_group_backfill.h"

namespace reconcile {
namespace {

// The slot of a reconciler that this build does not have yet.
class notAvailableReconciler final : public Reconciler {
 public:
  notAvailableReconciler(std::string name, Deps deps)
      : name_(std::move(name)), deps_(std::move(deps)) {}

  std::string Description() const override { return name_ + " (not available in this build)"; }
  std::string Name() const override { return name_; }
  Outcome Run(const core::Context& ctx) const override {
    auto cfg = LoadConfiguration(ctx, deps_);
    if (!cfg.ok()) return {nullptr, cfg.error()};
    return {nullptr, kNotAvailableYet};
  }

 private:
  std::string name_;
  Deps deps_;
};

}  // namespace

// The factories go to the cloud and panel reconcilers as their slots are filled.
std::shared_ptr<Registry> NewRegistry(const Deps& deps, const Factories& factories) {
  auto registry = std::make_shared<Registry>();
  auto placeholder = [&](const char* name) {
    registry->Register(std::make_shared<notAvailableReconciler>(name, deps));
  };
  registry->Register(NewDomainAdminGroup(deps));
  registry->Register(NewDomainScopedRoleCleanup(deps));
  registry->Register(NewTenantGroupBackfill(deps));
  registry->Register(NewImageUpload(deps, factories.account_server));
  registry->Register(NewReaderSupportOperatorGroups(deps));
  registry->Register(NewPartnerAccess(deps, factories.account_server));
  for (const char* name : {"global-idp", "self-service-portal-url", "admin-panel-url"}) {
    placeholder(name);
  }
  return registry;
}

}  // namespace reconcile
