// The handler of the task "zarn_velt_disable_customer". Disabling a customer tenant: its VMs and
// its appliance are stopped.
#pragma once

#include <memory>

#include "connector/internal/provisioning/coordinator.h"
#include "pkg/tasker/consumer.h"

namespace disable {

// Fails with the code "TenantDisableError".
tasker::Operation NewOperation(std::shared_ptr<provisioning::Coordinator> coordinator);

}  // namespace disable
