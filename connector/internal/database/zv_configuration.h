// The row record of the single connector configuration row (zv_config).
#pragma once

#include <string>

#include "connector/internal/database/json_columns.h"
#include "connector/internal/database/param.h"
#include "connector/internal/database/rows.h"
#include "pkg/core/result.h"

namespace database {

struct ZarnVeltConfiguration {
  std::string DomainID;
  std::string DomainName;
  std::string DefaultStoragePolicyID;
  std::string DefaultStoragePolicyName;
  std::string VAProjectID;
  std::string VAProjectName;
  std::string DomainAdminGroupID;
  PartnerGroupsJSON PartnerGroupIDs;
  std::string VAFlavorID;
  StringsJSON VANetworkIDs;
  TimePoint CreatedAt{};
  TimePoint UpdatedAt{};
};

// Reads the columns that the configuration store selects; a NULL text column fails.
core::Result<ZarnVeltConfiguration> ScanZarnVeltConfiguration(const Row& row);

}  // namespace database
