// NewRegistry: the registry of the connector's nine reconcilers, in their run order:
// domain-admin-group, domain-scoped-role-cleanup, tenant-group-backfill, image-upload,
// reader-support-operator-groups, partner-access, global-idp, self-service-portal-url,
// admin-panel-url. The registration controller builds it once, with its client factories:
//
//   auto registry = reconcile::NewRegistry(deps, controller::NewReconcileFactories(factories));
#pragma once

#include <memory>

#include "connector/internal/reconcile/deps.h"
#include "connector/internal/reconcile/factories.h"
#include "connector/internal/reconcile/registry.h"

namespace reconcile {

std::shared_ptr<Registry> NewRegistry(const Deps& deps, const Factories& factories);

}  // namespace reconcile
