// The tenant row of `tenant` as the daemon's repository reads it; nullopt when there is none.
// A transaction that fails is a test failure.
//
//   auto row = daemonenv::TenantRow(env->store(), tenant);
//   ASSERT_TRUE(row && row->kpx_project_id);
#pragma once

#include <optional>

#include "connector/internal/database/database.h"
#include "pkg/uuidx/uuid.h"

namespace daemonenv {

std::optional<database::Tenant> TenantRow(database::Database& db, const uuidx::UUID& tenant);

}  // namespace daemonenv
