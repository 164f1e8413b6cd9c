/*
 * Builds the disable task's operation from the shared tenant-task frame. It logs the tenant as a
 * flat "tenant-uuid" field and calls DisableTenant with the decoded UUID.
 */
#include "connector/internal/unit/taskunit/disable/disable.h"

#include "connector/internal/unit/taskunit/handler/frame.h"

namespace disable {

tasker::Operation NewOperation(std::shared_ptr<provisioning::Coordinator> coordinator) {
  static const handler::TenantTask kTask{
      "TenantDisableError",
      "failed to unmarshal disable task argument",
      "disabling customer tenant",
      "customer tenant disabled",
      "failed to disable customer tenant",
      /*tenant_object=*/false,
      &provisioning::Coordinator::DisableTenant,
  };
  return handler::NewTenantOperation(kTask, std::move(coordinator));
}

}  // namespace disable
