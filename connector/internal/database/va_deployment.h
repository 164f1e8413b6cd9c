// The row record of the va_deployments table.
#pragma once

#include <optional>
#include <string>

#include "connector/internal/database/enums.h"
#include "connector/internal/database/param.h"
#include "connector/internal/database/rows.h"
#include "pkg/core/result.h"
#include "pkg/uuidx/uuid.h"

namespace database {

struct VADeployment {
  uuidx::UUID ID;
  uuidx::UUID TenantUUID;
  std::optional<std::string> KPXVMID;
  std::optional<std::string> VABuildVersion;
  std::optional<std::string> KPXImageID;
  VADeploymentStatus Status;
  std::optional<std::string> ErrorMessage;
  TimePoint CreatedAt{};
  TimePoint UpdatedAt{};
  std::optional<TimePoint> DeployedAt;
};

core::Result<VADeployment> ScanVADeployment(const Row& row);

}  // namespace database
