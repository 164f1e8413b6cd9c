// The handler of the task "zarn_velt_va_redeploy": replaces the tenant's appliance, whose
// deployment reports its progress as two activities of the task.
#pragma once

#include <memory>

#include "connector/internal/provisioning/coordinator.h"
#include "pkg/tasker/consumer.h"

namespace redeployva {

// Fails with the code "TenantRedeployVAError".
tasker::Operation NewOperation(std::shared_ptr<provisioning::Coordinator> coordinator);

}  // namespace redeployva
