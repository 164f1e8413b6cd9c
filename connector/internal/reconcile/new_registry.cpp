/*
 * Builds the reconcile registry, registering the nine reconcilers in the order they run. Each gets
 * the shared deps and only the client factories it uses: account-server clients for image-upload
 * and partner-access, service clients for global-idp and the two portal URL passes, and the
 * cluster factory for global-idp alone.
 */
#include "connector/internal/reconcile/new_registry.h"

#include "connector/internal/reconcile/domain_admin_group.h"
#include "connector/internal/reconcile/domain_scoped_role_cleanup.h"
#include "connector/internal/reconcile/global_idp.h"
#include "connector/internal/reconcile/image_upload.h"
#include "connector/internal/reconcile/partner_access.h"
#include "connector/internal/reconcile/portal_urls.h"
#include "connector/internal/reconcile/reader_support_operator_groups.h"
#include "connector/internal/reconcile/tenant_group_backfill.h"

namespace reconcile {

std::shared_ptr<Registry> NewRegistry(const Deps& deps, const Factories& factories) {
  auto registry = std::make_shared<Registry>();
  registry->Register(NewDomainAdminGroup(deps));
  registry->Register(NewDomainScopedRoleCleanup(deps));
  // Registered before image-upload, which skips tenants without an admin group_id until this pass
  // has filled it in.
  registry->Register(NewTenantGroupBackfill(deps));
  registry->Register(NewImageUpload(deps, factories.account_server));
  registry->Register(NewReaderSupportOperatorGroups(deps));
  registry->Register(NewPartnerAccess(deps, factories.account_server));
  registry->Register(NewGlobalIDP(deps, factories.zarnvelt_service, factories.kpx_cluster));
  registry->Register(NewSelfServicePortalURL(deps, factories.zarnvelt_service));
  registry->Register(NewAdminPanelURL(deps, factories.zarnvelt_service));
  return registry;
}

}  // namespace reconcile
