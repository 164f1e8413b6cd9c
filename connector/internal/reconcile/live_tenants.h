// The tenants a repair pass looks at: the rows of one registration, read in a transaction of
// their own, and which of them are live (being provisioned or provisioned).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "connector/internal/database/tenant.h"
#include "connector/internal/reconcile/deps.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"

namespace reconcile {

// Provisioned or being provisioned, of any kind.
bool IsLive(const database::Tenant& tenant);

// The rows of the registration, newest first; the first error of the listing is returned.
core::Result<std::vector<database::Tenant>> ListTenants(const core::Context& ctx, const Deps& deps,
                                                        int64_t registration_id);

// The tenant's row as it is now (read again after its lock was taken); none when it is gone.
core::Result<std::optional<database::Tenant>> ReadTenant(const core::Context& ctx, const Deps& deps,
                                                         const uuidx::UUID& tenant);

// The text of an optional column, empty when NULL.
inline std::string Text(const std::optional<std::string>& v) { return v.value_or(""); }

}  // namespace reconcile
