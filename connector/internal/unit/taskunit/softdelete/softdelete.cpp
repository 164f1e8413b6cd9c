/*
 * Builds the soft-delete operation from the shared tenant-task frame, which runs the coordinator's
 * SoftDeleteTenant under this table's error code and log messages.
 */
#include "connector/internal/unit/taskunit/softdelete/softdelete.h"

#include "connector/internal/unit/taskunit/handler/frame.h"

namespace softdelete {

tasker::Operation NewOperation(std::shared_ptr<provisioning::Coordinator> coordinator) {
  // A static, so the table is built once and shared by every operation returned.
  static const handler::TenantTask kTask{
      "TenantSoftDeleteError",
      "failed to unmarshal soft-delete task argument",
      "soft-deleting customer tenant",
      "customer tenant soft-deleted",
      "failed to soft-delete customer tenant",
      /*tenant_object=*/false,
      &provisioning::Coordinator::SoftDeleteTenant,
  };
  return handler::NewTenantOperation(kTask, std::move(coordinator));
}

}  // namespace softdelete
