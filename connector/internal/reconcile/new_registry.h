// NewRegistry: the registry of the connector's nine reconcilers, in their run order:
// domain-admin-group, domain-scoped-role-cleanup, tenant-group-backfill, image-upload,
// reader-support-operator-groups, partner-access, global-idp, self-service-portal-url,
// admin-panel-url. The registration controller builds it once, with its client factories:
//
//   auto registry = reconcile::NewRegistry(deps, controller::NewReconcileFactories(factories));
//
// A reconciler that this build does not have yet keeps its slot: its pass loads the
// configuration like every pass (so a database without the connector's configuration row
// gives the domain-not-provisioned skip) and otherwise ends "skipped" with kNotAvailableYet,
// touching nothing. Each slot is filled by its real reconciler here.
#pragma once

#include <memory>

#include "connector/internal/reconcile/deps.h"
#include "connector/internal/reconcile/factories.h"
#include "connector/internal/reconcile/registry.h"

namespace reconcile {

std::shared_ptr<Registry> NewRegistry(const Deps& deps, const Factories& factories);

}  // namespace reconcile
