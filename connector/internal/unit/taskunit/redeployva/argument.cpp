#include "connector/internal/unit/taskunit/redeployva/argument.h"

#include <nlohmann/json.hpp>

#include "pkg/json_converter/fields.h"

namespace redeployva {

core::Result<TaskArgument> DecodeArgument(std::string_view text) {
  TaskArgument arg;
  core::Error err = handler::DecodeObject(text, [&](const nlohmann::ordered_json& j) {
    arg.tenant = handler::ReadTenant(j);
    json_converter::ReadField(j, "registration_token_credential_id",
                              arg.registration_token_credential_id);
    json_converter::ReadField(j, "va_personal_tenant_id", arg.va_personal_tenant_id);
  });
  if (err) return err;
  return arg;
}

}  // namespace redeployva
