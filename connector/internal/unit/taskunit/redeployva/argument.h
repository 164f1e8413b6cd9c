// The argument of the task "zarn_velt_va_redeploy".
#pragma once

#include <string>
#include <string_view>

#include "connector/internal/unit/taskunit/handler/argument.h"

namespace redeployva {

struct TaskArgument {
  handler::TenantArg tenant;
  std::string registration_token_credential_id;
  std::string va_personal_tenant_id;
};

core::Result<TaskArgument> DecodeArgument(std::string_view text);

}  // namespace redeployva
