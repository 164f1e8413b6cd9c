#include "connector/internal/unit/taskunit/updatequotas/argument.h"

#include <nlohmann/json.hpp>

#include "pkg/json_converter/fields.h"

namespace updatequotas {

core::Result<TaskArgument> DecodeArgument(std::string_view text) {
  TaskArgument arg;
  core::Error err = handler::DecodeObject(text, [&](const nlohmann::ordered_json& j) {
    json_converter::ReadField(j, "tenant_uuid", arg.tenant_uuid);
    json_converter::ReadField(j, "internet_access", arg.internet_access);
    arg.new_quota_limits = models::ReadLimits(j, "new_quota_limits");
    json_converter::ReadField(j, "image_upload", arg.image_upload);
  });
  if (err) return err;
  return arg;
}

}  // namespace updatequotas
