// The handler of the task "zarn_velt_hard_delete_customer". Hard-deleting a customer tenant:
// everything of it is removed, as a deprovisioning does.
#pragma once

#include <memory>

#include "connector/internal/provisioning/coordinator.h"
#include "pkg/tasker/consumer.h"

namespace harddelete {

// Fails with the code "TenantHardDeleteError".
tasker::Operation NewOperation(std::shared_ptr<provisioning::Coordinator> coordinator);

}  // namespace harddelete
