// The argument of the task "zarn_velt_tenant_update_quotas".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connector/internal/unit/taskunit/handler/argument.h"
#include "connector/internal/unit/taskunit/models/quota_limit.h"

namespace updatequotas {

struct TaskArgument {
  std::string tenant_uuid;  // parsed by the handler
  bool internet_access = false;
  std::vector<models::QuotaLimit> new_quota_limits;
  // Absent (missing or null): the image upload right stays as it is.
  std::optional<bool> image_upload;
};

core::Result<TaskArgument> DecodeArgument(std::string_view text);

}  // namespace updatequotas
