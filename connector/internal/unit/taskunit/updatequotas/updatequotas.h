// The handler of the task "zarn_velt_tenant_update_quotas": sets the tenant's quotas, internet
// access and, when the task says so, its image upload right.
#pragma once

#include <memory>

#include "connector/internal/provisioning/coordinator.h"
#include "pkg/tasker/consumer.h"

namespace updatequotas {

// Fails with the code "UpdateTenantQuotasError".
tasker::Operation NewOperation(std::shared_ptr<provisioning::Coordinator> coordinator);

}  // namespace updatequotas
