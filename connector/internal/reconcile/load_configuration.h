// LoadConfiguration: the first step of every reconciler. Before the first registration has
// created the connector's domain there is nothing to repair: the pass ends at once with
// kDomainNotProvisioned (a "skipped" step) and touches nothing.
#pragma once

#include "connector/internal/database/zv_configuration.h"
#include "connector/internal/reconcile/deps.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"

namespace reconcile {

// The configuration row, read in a transaction of its own. kDomainNotProvisioned when there is
// no row or its domain id is empty; "failed to load zarn velt configuration: <cause>" for any
// other failure.
core::Result<database::ZarnVeltConfiguration> LoadConfiguration(const core::Context& ctx,
                                                                const Deps& deps);

}  // namespace reconcile
