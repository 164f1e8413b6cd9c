// A registration in pending or configuring belongs to a code flow, which lives only in the
// process that started it and renews its row's lease while it runs (database::Registrations::
// RenewFlowLease). A row whose lease has ended belongs to a flow that stopped renewing it (its
// process died, or was paused past the term): it would block every later registration (at most
// one may be in a code flow), so it is failed. A flow that resumes afterwards finds its row
// taken over.
#pragma once

#include <cstddef>

#include "connector/internal/database/database.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"

namespace controller {

// Marks failed and unhealthy every pending or configuring row whose flow's lease has ended,
// each logged ("registration marked failed: its code flow's lease ran out") with its status; rows
// whose lease runs are left to their flows. Returns how many were marked. Error: "failed to mark
// interrupted registrations failed: <cause>".
core::Result<size_t> FailDeadCodeFlows(const core::Context& ctx, database::Database& db);

}  // namespace controller
