// The row record of the tenants table and the arguments of its guarded writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "connector/internal/database/enums.h"
#include "connector/internal/database/json_columns.h"
#include "connector/internal/database/param.h"
#include "connector/internal/database/rows.h"
#include "pkg/core/result.h"
#include "pkg/uuidx/uuid.h"

namespace database {

struct Tenant {
  uuidx::UUID UUID;
  std::optional<uuidx::UUID> ParentUUID;
  std::string Name;
  int64_t RegistrationID = 0;
  TenantKind Kind;
  TenantStatus Status;
  // End of the status lease; absent means no lease.
  std::optional<TimePoint> StatusExpiresAt;
  std::optional<std::string> KPXProjectID;
  std::optional<std::string> KPXProjectName;
  std::optional<std::string> KPXVAUserID;
  std::optional<std::string> KPXVAUserName;
  std::string GroupID;
  std::string GroupName;
  std::string ReaderGroupID;
  std::string ReaderGroupName;
  std::string SupportOperatorGroupID;
  std::string SupportOperatorGroupName;
  StringsJSON AccessGrantUUIDs;
  TimePoint CreatedAt{};
  TimePoint UpdatedAt{};
};

// A guard of Tenants::Update: the statuses the stored row may be in.
struct TenantCondition {
  std::vector<TenantStatus> Status;
};

// The three group pairs of a tenant; a pair is written only when its ID is set, and an ID
// without its Name (or the reverse) is refused.
struct GroupAssignment {
  std::string GroupID;
  std::string GroupName;
  std::string ReaderGroupID;
  std::string ReaderGroupName;
  std::string SupportOperatorGroupID;
  std::string SupportOperatorGroupName;
};

core::Result<Tenant> ScanTenant(const Row& row);

}  // namespace database
