// A registration in pending or configuring belongs to a code flow, which lives only in the
// process that started it and renews its row's lease while it runs. Rows whose lease has ended
// (their process died) would block every later registration (at most one may be in a code
// flow): the start marks them failed and unhealthy, each logged. A row whose lease runs belongs
// to a live flow, perhaps of another process on the same database, and is left alone; when its
// flow dies, the check that follows the start marks it once its lease has ended.
#pragma once

#include "connector/internal/database/database.h"
#include "connector/internal/logic/model.h"
#include "pkg/clocking/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/result.h"

namespace ctrlapiunit {

// Marks the rows of dead flows failed. Returns whether rows of running flows are left.
// Error: "failed to mark interrupted registrations failed: <cause>".
core::Result<bool> failInterruptedRegistrations(const core::Context& ctx, database::Database& db,
                                                logic::Registrations& registrations);

// After a start that left rows of running flows: every lease term (on `clock`), marks those
// whose flow has died since, until no row is in a code flow or `ctx` ends. A failed check is
// logged and tried again at the next turn.
core::Error watchInterruptedRegistrations(const core::Context& ctx, database::Database& db,
                                          logic::Registrations& registrations,
                                          clocking::Clock* clock);

}  // namespace ctrlapiunit
