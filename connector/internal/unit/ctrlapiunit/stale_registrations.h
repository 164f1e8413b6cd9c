// Rows left in a code flow by a process that died (controller::FailDeadCodeFlows): the start
// fails those whose lease has ended, and a watch that runs as long as the unit fails the others
// once theirs ends, also rows made after the start by another process on the same database.
#pragma once

#include "connector/internal/database/database.h"
#include "pkg/clocking/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace ctrlapiunit {

// Marks the rows of dead flows failed.
// Error: "failed to mark interrupted registrations failed: <cause>".
core::Error failInterruptedRegistrations(const core::Context& ctx, database::Database& db);

// Every lease term (on `clock`) until `ctx` ends, marks the rows whose flow has died since. A
// failed check is logged and tried again at the next turn.
core::Error watchInterruptedRegistrations(const core::Context& ctx, database::Database& db,
                                          clocking::Clock* clock);

}  // namespace ctrlapiunit
