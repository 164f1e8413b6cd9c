/*
 * Runs the provisioning task. It decodes the argument and checks it as an appliance task, then
 * builds provisioning arguments with quotas converted from the limits and activities from the
 * task's factory, and calls the coordinator. mapProvisionError renames a failure so that known
 * causes under the connector's domain surface as their own code. NewOperation returns an empty
 * result on success and a null payload with the mapped error on failure.
 */
#include "connector/internal/unit/taskunit/provision/provision.h"

#include <algorithm>
#include <array>

#include "connector/internal/unit/taskunit/activities/activities.h"
#include "connector/internal/unit/taskunit/handler/frame.h"
#include "connector/internal/unit/taskunit/provision/argument.h"
#include "connector/internal/zvcerr/zvcerr.h"
#include "pkg/logcore/context.h"
#include "pkg/model/errorm/interface.h"

namespace provision {
namespace {

// The causes a provisioning failure is reported under, so that the cloud can tell the user
// what to fix.
constexpr std::array<std::string_view, 9> kProvisionCauses = {
    "RoleNotFound",
    "NetworkNotFound",
    "RamQuotaExceeded",
    "VAImageResolveFailed",
    "StoragePolicyNotFound",
    "VolumeSizeQuotaExceeded",
    "SuitableEndpointNotFound",
    "RequiredNetworksInaccessible",
    "DomainVolumeSizeQuotaExceeded",
};

constexpr char kTenantProvisionError[] = "TenantProvisionError";
constexpr char kTenantProvisionFailedPrefix[] = "TenantProvisionFailed_";

core::Error taskExecute(const core::Context& ctx, provisioning::Coordinator& coordinator,
                        const tmapi::Task& task,
                        const std::shared_ptr<tasker::ScalingActivityFactory>& factory) {
  auto arg = DecodeArgument(task.data.argument);
  if (!arg.ok()) {
    return core::Wrap(arg.error(), "failed to unmarshal tenant create task argument");
  }
  // Runs before anything is logged or provisioned, so a rejected argument never reaches the
  // coordinator.
  if (core::Error err =
          handler::CheckApplianceTask(arg->tenant, arg->registration_token_credential_id)) {
    return err;
  }
  const logcore::Logger log = handler::TenantLogger(ctx, arg->tenant);
  log.Info("provision tenant");

  provisioning::TenantProvisionArgs args;
  // The tenant is always provisioned as a customer tenant, from the UUID and name the argument
  // carries.
  args.tenant = {arg->tenant.uuid, database::TenantKind::kCustomer, arg->tenant.name};
  args.quotas = models::QuotasFromLimits(arg->quota_limits);
  args.internet_access = arg->internet_access;
  args.image_upload = arg->image_upload;
  args.registration_token_credential_id = arg->registration_token_credential_id;
  args.va_personal_tenant_id = arg->va_personal_tenant_id;
  // Activities come from the task's scaling-activity factory, so the deployment reports its
  // progress on this task.
  args.new_activity = activities::NewActivityFactory(factory);
  if (core::Error err = coordinator.ProvisionTenant(ctx, args)) {
    return core::Wrap(err, "failed to provision tenant");
  }
  log.Info("tenant provisioned");
  return {};
}

}  // namespace

core::Error mapProvisionError(const core::Error& err) {
  std::string code = kTenantProvisionError;
  // The cause comes from the record errorm::Get returns. It must be in the connector's domain and
  // listed in kProvisionCauses: NetworkNotFound becomes TenantProvisionFailed_NetworkNotFound,
  // while the same code from another domain stays TenantProvisionError.
  if (errorm::ErrorPtr rec = errorm::Get(err);
      rec && rec->domain == zvcerr::kDomain &&
      std::find(kProvisionCauses.begin(), kProvisionCauses.end(), rec->code) !=
          kProvisionCauses.end()) {
    code = kTenantProvisionFailedPrefix + rec->code;
  }
  return zvcerr::kDomain.Wrap(code, err);
}

tasker::Operation NewOperation(std::shared_ptr<provisioning::Coordinator> coordinator) {
  return [coordinator = std::move(coordinator)](
             const core::Context& ctx, const tmapi::Task& task,
             const std::shared_ptr<tasker::ScalingActivityFactory>& factory)
             -> tasker::OperationResult {
    core::Error err = taskExecute(ctx, *coordinator, task, factory);
    if (!err) return {};
    // A failure carries no result payload.
    return {nullptr, mapProvisionError(err)};
  };
}

}  // namespace provision
