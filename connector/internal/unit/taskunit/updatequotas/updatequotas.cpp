/*
 * Builds the task operation that updates a tenant's quotas. The returned closure keeps the
 * coordinator alive and runs taskExecute for each task. taskExecute decodes the argument, parses
 * the tenant UUID, converts the limits into quotas and passes them to the coordinator together
 * with internet access and the optional image upload flag. Each failing step wraps its error with
 * its own message.
 */
#include "connector/internal/unit/taskunit/updatequotas/updatequotas.h"

#include "connector/internal/unit/taskunit/handler/frame.h"
#include "connector/internal/unit/taskunit/updatequotas/argument.h"
#include "pkg/logcore/context.h"

namespace updatequotas {
namespace {

core::Error taskExecute(const core::Context& ctx, provisioning::Coordinator& coordinator,
                        const tmapi::Task& task) {
  auto arg = DecodeArgument(task.data.argument);
  if (!arg.ok()) {
    return core::Wrap(arg.error(), "failed to unmarshal update quotas task argument");
  }
  // An empty or missing tenant_uuid still decodes, but it fails here, so nothing reaches the
  // coordinator.
  auto uuid = handler::ParseUUID(arg->tenant_uuid);
  if (!uuid.ok()) return core::Wrap(uuid.error(), "failed to parse tenant uuid");
  const logcore::Logger log =
      logcore::FromContext(ctx).With({logcore::Str("tenant-uuid", uuid->String())});
  log.Info("update tenant quotas");

  provisioning::UpdateQuotasArgs args;
  args.quotas = models::QuotasFromLimits(arg->new_quota_limits);
  args.internet_access = arg->internet_access;
  // Kept optional, so an unset value leaves the image upload right as it is.
  args.image_upload = arg->image_upload;
  if (core::Error err = coordinator.UpdateTenantQuotas(ctx, *uuid, args)) {
    return core::Wrap(err, "failed to update tenant quotas");
  }
  log.Info("tenant quotas updated");
  return {};
}

}  // namespace

tasker::Operation NewOperation(std::shared_ptr<provisioning::Coordinator> coordinator) {
  return [coordinator = std::move(coordinator)](
             const core::Context& ctx, const tmapi::Task& task,
             const std::shared_ptr<tasker::ScalingActivityFactory>&) {
    // taskExecute returns an empty error on success; handler::Outcome labels any failure with this
    // code.
    return handler::Outcome("UpdateTenantQuotasError", taskExecute(ctx, *coordinator, task));
  };
}

}  // namespace updatequotas
