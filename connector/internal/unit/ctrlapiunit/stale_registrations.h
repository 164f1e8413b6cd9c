// A registration in pending or configuring belongs to a code flow, which lives only in the
// process that started it. Rows left in those statuses by a process that died would block
// every later registration (at most one may be in a code flow): the start marks them failed
// and unhealthy, each logged.
#pragma once

#include "connector/internal/logic/model.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace ctrlapiunit {

// Error: "failed to mark interrupted registrations failed: <cause>".
core::Error failInterruptedRegistrations(const core::Context& ctx,
                                         logic::Registrations& registrations);

}  // namespace ctrlapiunit
