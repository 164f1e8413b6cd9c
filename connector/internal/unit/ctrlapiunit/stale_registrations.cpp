#include "connector/internal/unit/ctrlapiunit/stale_registrations.h"

#include "pkg/logcore/context.h"

namespace ctrlapiunit {

core::Error failInterruptedRegistrations(const core::Context& ctx,
                                         logic::Registrations& registrations) {
  const logcore::Logger log = logcore::FromContext(ctx);
  auto left = registrations.ListByStatus(
      ctx, {logic::RegistrationStatus::kPending, logic::RegistrationStatus::kConfiguring});
  if (!left.ok())
    return core::Wrap(left.error(), "failed to mark interrupted registrations failed");
  for (const auto& reg : *left) {
    core::Error err = registrations.UpdateStatus(ctx, reg.uuid, logic::RegistrationStatus::kFailed);
    if (!err) err = registrations.UpdateHealth(ctx, reg.uuid, logic::HealthStatus::kUnhealthy);
    // Deleted meanwhile: nothing left to mark.
    if (err && core::Is(err, logic::kRegistrationNotFound)) continue;
    if (err) return core::Wrap(err, "failed to mark interrupted registrations failed");
    log.Warn("registration interrupted by a restart marked failed",
             {logcore::Str("registration_id", reg.uuid.String()),
              logcore::Str("status", reg.status.str())});
  }
  return {};
}

}  // namespace ctrlapiunit
