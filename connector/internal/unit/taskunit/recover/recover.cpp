/*
 * Builds the recover operation from the shared tenant-task frame, which runs the coordinator's
 * RecoverTenant under this table's error code and log messages.
 */
#include "connector/internal/unit/taskunit/recover/recover.h"

#include "connector/internal/unit/taskunit/handler/frame.h"

namespace recover {

tasker::Operation NewOperation(std::shared_ptr<provisioning::Coordinator> coordinator) {
  // Built once and shared by every operation returned.
  static const handler::TenantTask kTask{
      "TenantRecoverError",
      "failed to unmarshal recover task argument",
      "recovering customer tenant",
      "customer tenant recovered",
      "failed to recover customer tenant",
      /*tenant_object=*/false,
      &provisioning::Coordinator::RecoverTenant,
  };
  return handler::NewTenantOperation(kTask, std::move(coordinator));
}

}  // namespace recover
