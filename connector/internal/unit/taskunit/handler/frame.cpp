#include "connector/internal/unit/taskunit/handler/frame.h"

#include "connector/internal/unit/taskunit/handler/argument.h"
#include "connector/internal/zvcerr/zvcerr.h"
#include "pkg/logcore/context.h"

namespace handler {

const char kTenantUUIDRequired[] = "tenant uuid is required";

tasker::OperationResult Outcome(const std::string& code, const core::Error& err) {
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

core::Error ExecuteTenantTask(const TenantTask& spec, provisioning::Coordinator& coordinator,
                              const core::Context& ctx, const tmapi::Task& task) {
  auto arg = DecodeTenantArgument(task.data.argument);
  if (!arg.ok()) return core::Wrap(arg.error(), spec.decode_failure);
  const uuidx::UUID& uuid = arg->tenant.uuid;
  if (uuid.IsNil()) return core::New(kTenantUUIDRequired);
  logcore::Field tenant = spec.tenant_object
                              ? logcore::Obj("tenant", {logcore::Str("uuid", uuid.String())})
                              : logcore::Str("tenant-uuid", uuid.String());
  const logcore::Logger log = logcore::FromContext(ctx).With({std::move(tenant)});
  log.Info(spec.start);
  if (core::Error err = (coordinator.*spec.call)(ctx, uuid)) {
    return core::Wrap(err, spec.failure);
  }
  log.Info(spec.end);
  return {};
}

}  // namespace

tasker::Operation NewTenantOperation(const TenantTask& spec,
                                     std::shared_ptr<provisioning::Coordinator> coordinator) {
  return [spec, coordinator = std::move(coordinator)](
             const core::Context& ctx, const tmapi::Task& task,
             const std::shared_ptr<tasker::ScalingActivityFactory>&) {
    return Outcome(spec.code, ExecuteTenantTask(spec, *coordinator, ctx, task));
  };
}

}  // namespace handler
