// The handler of the task "zarn_velt_tenant_deprovision". Deprovisioning: removes the tenant's
// project, groups, identity-provider rules and appliance from the cluster, and its row.
#pragma once

#include <memory>

#include "connector/internal/provisioning/coordinator.h"
#include "pkg/tasker/consumer.h"

namespace deprovision {

// Fails with the code "TenantDeprovisionError".
tasker::Operation NewOperation(std::shared_ptr<provisioning::Coordinator> coordinator);

}  // namespace deprovision
