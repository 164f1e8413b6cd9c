/*
 * Builds the hard-delete operation from the shared tenant-task frame, which runs the coordinator's
 * HardDeleteTenant under this table's error code and log messages.
 */
#include "connector/internal/unit/taskunit/harddelete/harddelete.h"

#include "connector/internal/unit/taskunit/handler/frame.h"

namespace harddelete {

tasker::Operation NewOperation(std::shared_ptr<provisioning::Coordinator> coordinator) {
  // A function-local static, so the table is built once and shared by every operation this
  // returns.
  static const handler::TenantTask kTask{
      "TenantHardDeleteError",
      "failed to unmarshal hard-delete task argument",
      "hard-deleting customer tenant",
      "customer tenant hard-deleted",
      "failed to hard-delete customer tenant",
      /*tenant_object=*/false,
      &provisioning::Coordinator::HardDeleteTenant,
  };
  return handler::NewTenantOperation(kTask, std::move(coordinator));
}

}  // namespace harddelete
