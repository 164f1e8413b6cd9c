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

// One va_deployments row as ScanVADeployment fills it; the optional fields are the columns that
// the scanner reads with OptText or OptTime.
struct VADeployment {
  uuidx::UUID id;
  uuidx::UUID tenant_uuid;
  std::optional<std::string> kpx_vm_id;
  std::optional<std::string> va_build_version;
  std::optional<std::string> kpx_image_id;
  VADeploymentStatus status;
  std::optional<std::string> error_message;
  TimePoint created_at{};
  TimePoint updated_at{};
  std::optional<TimePoint> deployed_at;
};

// Fails when the RowReader reports a problem with any column.
core::Result<VADeployment> ScanVADeployment(const Row& row);

}  // namespace database
