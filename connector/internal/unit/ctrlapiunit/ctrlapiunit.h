// The control-API unit: the root unit's first child. Its setup builds what the controllers
// share (application info, the controllers' client metrics, the named-job scheduler, the
// controller domain, the controllers, the reconcile history) and marks failed the
// registrations that an earlier run left in a code flow; then two jobs run side by side: the
// HTTP server on the control socket and the boot run of the pending reconcilers (deadline 5
// minutes). The scheduler runs its jobs under the running unit's context.
#pragma once

#include "connector/internal/jobx/job_factory.h"
#include "connector/internal/unit/ctrlapiunit/domain.h"

namespace ctrlapiunit {

jobx::JobFactory NewFactory(Domain domain);

}  // namespace ctrlapiunit
