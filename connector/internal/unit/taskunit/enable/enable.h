// The handler of the task "zarn_velt_enable_customer". Enabling a customer tenant again: its
// appliance is started or unshelved.
#pragma once

#include <memory>

#include "connector/internal/provisioning/coordinator.h"
#include "pkg/tasker/consumer.h"

namespace enable {

// Fails with the code "TenantEnableError".
tasker::Operation NewOperation(std::shared_ptr<provisioning::Coordinator> coordinator);

}  // namespace enable
