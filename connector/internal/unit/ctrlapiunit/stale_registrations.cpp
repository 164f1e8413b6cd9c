/*
 * Fails the code-flow registration rows left by dead processes: once through
 * failInterruptedRegistrations, which keeps only the error of controller::FailDeadCodeFlows, and
 * then once per lease term in a watch loop that always returns no error.
 */
#include "connector/internal/unit/ctrlapiunit/stale_registrations.h"

#include "connector/internal/database/registrations.h"
#include "connector/internal/unit/ctrlapiunit/controller/dead_flows.h"
#include "pkg/logcore/context.h"

namespace ctrlapiunit {

core::Error failInterruptedRegistrations(const core::Context& ctx, database::Database& db) {
  return controller::FailDeadCodeFlows(ctx, db).error();
}

core::Error watchInterruptedRegistrations(const core::Context& ctx, database::Database& db,
                                          clocking::Clock* clock) {
  // Each turn sleeps a full lease term before checking, and the loop stops as soon as Sleep
  // returns true.
  while (!clock->Sleep(ctx, database::kRegistrationFlowLeaseTerm)) {
    core::Error err = failInterruptedRegistrations(ctx, db);
    // Once ctx has ended, no warning is logged; either way the error is dropped and the loop goes
    // on.
    if (err && !ctx.Err()) {
      logcore::FromContext(ctx).Warn("failed to check for interrupted registrations",
                                     {logcore::Err(err)});
    }
  }
  return {};
}

}  // namespace ctrlapiunit
