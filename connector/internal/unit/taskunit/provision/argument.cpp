/*
 * Declares how the provisioning task argument maps to JSON keys and decodes the task text through
 * the shared handler decoder.
 */
#include "connector/internal/unit/taskunit/provision/argument.h"

#include "connector/internal/unit/taskunit/handler/decode_argument.h"
#include "connector/internal/unit/taskunit/models/limit_list_codec.h"

namespace provision {

// Every key is optional, and the quota list is the only field that gets a custom codec.
constexpr auto JsonFields(jsonrec::Tag<TaskArgument>) {
  return jsonrec::Fields(
      jsonrec::Optional("tenant", &TaskArgument::tenant),
      jsonrec::Optional("quota_limits", &TaskArgument::quota_limits).With(models::LimitListCodec{}),
      jsonrec::Optional("internet_access", &TaskArgument::internet_access),
      jsonrec::Optional("image_upload", &TaskArgument::image_upload),
      jsonrec::Optional("registration_token_credential_id",
                        &TaskArgument::registration_token_credential_id),
      jsonrec::Optional("va_personal_tenant_id", &TaskArgument::va_personal_tenant_id));
}

core::Result<TaskArgument> DecodeArgument(std::string_view text) {
  return handler::DecodeArgument<TaskArgument>(text);
}

}  // namespace provision
