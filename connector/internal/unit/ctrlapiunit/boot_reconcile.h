// The boot run of the pending reconcilers: once, beside the server, with a deadline of 5
// minutes. It never fails the unit: runs that fail or are skipped are counted and logged.
#pragma once

#include <memory>

#include "connector/internal/jobx/job_factory.h"
#include "connector/internal/reconcile/history.h"
#include "connector/internal/reconcile/registry.h"

namespace ctrlapiunit {

jobx::Job newBootReconcileJob(std::shared_ptr<const reconcile::Registry> registry,
                              std::shared_ptr<reconcile::HistoryRepo> history);

}  // namespace ctrlapiunit
