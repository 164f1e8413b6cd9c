/*
 * Runs the appliance redeploy task. It decodes and checks the argument, then passes the tenant
 * UUID, credential ID, personal tenant ID and an activity factory to the coordinator's RedeployVA.
 * handler::Outcome turns the result into the task outcome under one code, with no mapping by cause
 * as provisioning does.
 */
#include "connector/internal/unit/taskunit/redeployva/redeployva.h"

#include "connector/internal/unit/taskunit/activities/activities.h"
#include "connector/internal/unit/taskunit/handler/frame.h"
#include "connector/internal/unit/taskunit/redeployva/argument.h"
#include "pkg/logcore/context.h"

namespace redeployva {
namespace {

core::Error taskExecute(const core::Context& ctx, provisioning::Coordinator& coordinator,
                        const tmapi::Task& task,
                        const std::shared_ptr<tasker::ScalingActivityFactory>& factory) {
  auto arg = DecodeArgument(task.data.argument);
  // Decode failures return before the appliance check, so a malformed argument never reaches
  // CheckApplianceTask.
  if (!arg.ok()) return core::Wrap(arg.error(), "failed to unmarshal va_redeploy task argument");
  if (core::Error err =
          handler::CheckApplianceTask(arg->tenant, arg->registration_token_credential_id)) {
    return err;
  }
  // The name is only logged: the coordinator finds the tenant by its UUID.
  const logcore::Logger log = handler::TenantLogger(ctx, arg->tenant);
  log.Info("redeploy VA for tenant");

  provisioning::RedeployVAArgs args;
  args.tenant_uuid = arg->tenant.uuid;
  args.registration_token_credential_id = arg->registration_token_credential_id;
  args.va_personal_tenant_id = arg->va_personal_tenant_id;
  // The factory gives the redeploy's deployment its activities on this task.
  args.new_activity = activities::NewActivityFactory(factory);
  if (core::Error err = coordinator.RedeployVA(ctx, args)) {
    return core::Wrap(err, "failed to redeploy VA");
  }
  log.Info("VA redeployed successfully");
  return {};
}

}  // namespace

tasker::Operation NewOperation(std::shared_ptr<provisioning::Coordinator> coordinator) {
  return [coordinator = std::move(coordinator)](
             const core::Context& ctx, const tmapi::Task& task,
             const std::shared_ptr<tasker::ScalingActivityFactory>& factory) {
    // Every failure, whatever its cause, gets the single code TenantRedeployVAError.
    return handler::Outcome("TenantRedeployVAError", taskExecute(ctx, *coordinator, task, factory));
  };
}

}  // namespace redeployva
