// The handler of the task "zarn_velt_undelete_customer". Undeleting a soft-deleted customer tenant:
// it becomes disabled.
#pragma once

#include <memory>

#include "connector/internal/provisioning/coordinator.h"
#include "pkg/tasker/consumer.h"

namespace recover {

// Fails with the code "TenantRecoverError".
tasker::Operation NewOperation(std::shared_ptr<provisioning::Coordinator> coordinator);

}  // namespace recover
