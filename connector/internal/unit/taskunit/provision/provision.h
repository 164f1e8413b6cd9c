// The handler of the task "zarn_velt_tenant_provision": creates the tenant's resources on the
// cluster and deploys its appliance, whose progress becomes two activities of the task.
#pragma once

#include <memory>

#include "connector/internal/provisioning/coordinator.h"
#include "pkg/tasker/consumer.h"

namespace provision {

// Fails with "TenantProvisionFailed_<cause>" for the causes mapProvisionError knows, else
// "TenantProvisionError".
tasker::Operation NewOperation(std::shared_ptr<provisioning::Coordinator> coordinator);

// The failure as the task's error: the connector's domain error whose code names the cause
// when the first domain error of the failure's chain is one of the connector's known
// provisioning causes, "TenantProvisionError" otherwise; the failure is its cause.
core::Error mapProvisionError(const core::Error& err);

}  // namespace provision
