// The argument of the task "zarn_velt_tenant_provision".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "connector/internal/unit/taskunit/handler/argument.h"
#include "connector/internal/unit/taskunit/models/quota_limit.h"

namespace provision {

struct TaskArgument {
  handler::TenantArg tenant;
  std::vector<models::QuotaLimit> quota_limits;
  bool internet_access = false;
  bool image_upload = false;
  std::string registration_token_credential_id;
  std::string va_personal_tenant_id;
};

core::Result<TaskArgument> DecodeArgument(std::string_view text);

}  // namespace provision
