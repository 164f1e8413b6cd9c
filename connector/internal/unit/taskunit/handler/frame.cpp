/*
 * Implements the frame shared by the tenant task handlers. NewTenantOperation captures a handler's
 * description and the coordinator. Each run decodes the argument and requires a non-nil tenant
 * UUID. It then logs the start, calls the described coordinator method through its member pointer
 * and logs the end. Outcome turns any error into the handler's domain error. CheckApplianceTask
 * and TenantLogger serve handlers that decode richer arguments.
 */
#include "connector/internal/unit/taskunit/handler/frame.h"

#include "connector/internal/unit/taskunit/handler/argument.h"
#include "connector/internal/zvcerr/zvcerr.h"
#include "pkg/logcore/context.h"

namespace handler {

const char kTenantUUIDRequired[] = "tenant uuid is required";

tasker::OperationResult Outcome(const std::string& code, const core::Error& err) {
  // A null error means success: the result holds neither a value nor an error.
  if (!err) return {};
  return {nullptr, zvcerr::kDomain.Wrap(code, err)};
}

core::Error CheckApplianceTask(const TenantArg& tenant, const std::string& credential_id) {
  if (tenant.uuid.IsNil()) return core::New(kTenantUUIDRequired);
  if (credential_id.empty()) return core::New("registration_token_credential_id is required");
  return {};
}

logcore::Logger TenantLogger(const core::Context& ctx, const TenantArg& tenant) {
  return logcore::FromContext(ctx).With({logcore::Obj(
      "tenant", {logcore::Str("uuid", tenant.uuid.String()), logcore::Str("name", tenant.name)})});
}

namespace {

core::Error ExecuteTenantTask(const TenantTask& tenant_task, provisioning::Coordinator& coordinator,
                              const core::Context& ctx, const tmapi::Task& task) {
  auto arg = DecodeTenantArgument(task.data.argument);
  // The handler's own text wraps the decoder's error, so the message begins with it, for example
  // "failed to unmarshal disable task argument: ...".
  if (!arg.ok()) return core::Wrap(arg.error(), tenant_task.decode_failure);
  const uuidx::UUID& uuid = arg->tenant.uuid;
  // A missing tenant, a missing uuid and an explicit nil UUID all arrive here as the nil UUID.
  // This single check therefore covers all three, before anything is logged or called.
  if (uuid.IsNil()) return core::New(kTenantUUIDRequired);
  logcore::Field tenant = tenant_task.tenant_object
                              ? logcore::Obj("tenant", {logcore::Str("uuid", uuid.String())})
                              : logcore::Str("tenant-uuid", uuid.String());
  const logcore::Logger log = logcore::FromContext(ctx).With({std::move(tenant)});
  log.Info(tenant_task.start);
  if (core::Error err = (coordinator.*tenant_task.call)(ctx, uuid)) {
    return core::Wrap(err, tenant_task.failure);
  }
  log.Info(tenant_task.end);
  return {};
}

}  // namespace

tasker::Operation NewTenantOperation(const TenantTask& tenant_task,
                                     std::shared_ptr<provisioning::Coordinator> coordinator) {
  // The description is copied into the closure. Its text fields point at literals, so the copy
  // does not depend on the caller's object.
  return [tenant_task, coordinator = std::move(coordinator)](
             const core::Context& ctx, const tmapi::Task& task,
             const std::shared_ptr<tasker::ScalingActivityFactory>&) {
    return Outcome(tenant_task.code, ExecuteTenantTask(tenant_task, *coordinator, ctx, task));
  };
}

}  // namespace handler
