/*
 * Builds the deprovision task's operation from the shared tenant-task frame. It logs the tenant as
 * an object and calls DeprovisionTenant with the decoded tenant UUID.
 */
#include "connector/internal/unit/taskunit/deprovision/deprovision.h"

#include "connector/internal/unit/taskunit/handler/frame.h"

namespace deprovision {

tasker::Operation NewOperation(std::shared_ptr<provisioning::Coordinator> coordinator) {
  static const handler::TenantTask kTask{
      "TenantDeprovisionError",       "failed to unmarshal deprovision task argument",
      "deprovision tenant",           "tenant deprovisioned",
      "failed to deprovision tenant",
      /*tenant_object=*/true,         &provisioning::Coordinator::DeprovisionTenant,
  };
  return handler::NewTenantOperation(kTask, std::move(coordinator));
}

}  // namespace deprovision
