// The handler of the task "zarn_velt_soft_delete_customer". Soft-deleting a customer tenant: its
// VMs and its appliance are shelved.
#pragma once

#include <memory>

#include "connector/internal/provisioning/coordinator.h"
#include "pkg/tasker/consumer.h"

namespace softdelete {

// Fails with the code "TenantSoftDeleteError".
tasker::Operation NewOperation(std::shared_ptr<provisioning::Coordinator> coordinator);

}  // namespace softdelete
