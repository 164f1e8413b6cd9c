// The id of a tenant's appliance deployment under one registration: retries and redeploys of
// the tenant reuse one deployment row.
#pragma once

#include "pkg/uuidx/uuid.h"

namespace va {

// A name-based UUID (version 5, SHA-1) in the deployer's namespace over the registration's
// infrastructure id and the tenant, each written as its length (16, eight bytes little-endian)
// and its 16 bytes.
uuidx::UUID makeDeploymentID(const uuidx::UUID& infra_id, const uuidx::UUID& tenant_uuid);

}  // namespace va
