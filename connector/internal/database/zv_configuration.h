// The row record of the single connector configuration row (zv_config).
#pragma once

#include <string>

#include "connector/internal/database/json_columns.h"
#include "connector/internal/database/param.h"
#include "connector/internal/database/rows.h"
#include "pkg/core/result.h"

namespace database {

struct ZarnVeltConfiguration {
  std::string domain_id;
  std::string domain_name;
  std::string default_storage_policy_id;
  std::string default_storage_policy_name;
  std::string va_project_id;
  std::string va_project_name;
  std::string domain_admin_group_id;
  PartnerGroupsJSON partner_group_ids;
  std::string va_flavor_id;
  StringsJSON va_network_ids;
  TimePoint created_at{};
  TimePoint updated_at{};
};

// Reads the columns that the configuration store selects; a NULL text column fails.
core::Result<ZarnVeltConfiguration> ScanZarnVeltConfiguration(const Row& row);

}  // namespace database
