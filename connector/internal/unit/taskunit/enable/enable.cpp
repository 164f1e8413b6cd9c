/*
 * Builds the enable task's operation from the shared tenant-task frame. It logs the tenant as a
 * flat "tenant-uuid" field and calls EnableTenant with the decoded UUID.
 */
#include "connector/internal/unit/taskunit/enable/enable.h"

#include "connector/internal/unit/taskunit/handler/frame.h"

namespace enable {

tasker::Operation NewOperation(std::shared_ptr<provisioning::Coordinator> coordinator) {
  static const handler::TenantTask kTask{
      "TenantEnableError",
      "failed to unmarshal enable task argument",
      "enabling customer tenant",
      "customer tenant enabled",
      "failed to enable customer tenant",
      /*tenant_object=*/false,
      &provisioning::Coordinator::EnableTenant,
  };
  return handler::NewTenantOperation(kTask, std::move(coordinator));
}

}  // namespace enable
