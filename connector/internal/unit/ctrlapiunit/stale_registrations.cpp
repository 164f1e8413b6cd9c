#include "connector/internal/unit/ctrlapiunit/stale_registrations.h"

#include <vector>

#include "connector/internal/database/registrations.h"
#include "pkg/logcore/context.h"

namespace ctrlapiunit {

core::Result<bool> failInterruptedRegistrations(const core::Context& ctx, database::Database& db,
                                                logic::Registrations& registrations) {
  const logcore::Logger log = logcore::FromContext(ctx);
  std::vector<database::DeadFlow> dead;
  core::Error err = db.WithTx(ctx, [&](const core::Context& c, database::Executor& ex) {
    auto got = db.Registrations().FailDeadFlows(c, ex);
    if (!got.ok()) return got.error();
    dead = std::move(*got);
    return core::Error();
  });
  if (err) return core::Wrap(err, "failed to mark interrupted registrations failed");
  for (const database::DeadFlow& reg : dead) {
    log.Warn(
        "registration interrupted by a restart marked failed",
        {logcore::Str("registration_id", reg.uuid.String()), logcore::Str("status", reg.status)});
  }
  auto left = registrations.ListByStatus(
      ctx, {logic::RegistrationStatus::kPending, logic::RegistrationStatus::kConfiguring});
  if (!left.ok()) {
    return core::Wrap(left.error(), "failed to mark interrupted registrations failed");
  }
  return !left->empty();
}

core::Error watchInterruptedRegistrations(const core::Context& ctx, database::Database& db,
                                          logic::Registrations& registrations,
                                          clocking::Clock* clock) {
  while (!clock->Sleep(ctx, database::kRegistrationFlowLeaseTerm)) {
    auto left = failInterruptedRegistrations(ctx, db, registrations);
    if (left.ok() && !*left) return {};
    if (!left.ok() && !ctx.Err()) {
      logcore::FromContext(ctx).Warn("failed to check for interrupted registrations",
                                     {logcore::Err(left.error())});
    }
  }
  return {};
}

}  // namespace ctrlapiunit
