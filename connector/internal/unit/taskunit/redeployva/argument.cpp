/*
 * Maps the appliance redeploy argument to its JSON keys and decodes the task text through the
 * shared handler decoder.
 */
#include "connector/internal/unit/taskunit/redeployva/argument.h"

#include "connector/internal/unit/taskunit/handler/decode_argument.h"

namespace redeployva {

// All three keys are optional and use the default codecs; unlike provisioning, this argument has
// no limit list.
constexpr auto JsonFields(jsonrec::Tag<TaskArgument>) {
  return jsonrec::Fields(
      jsonrec::Optional("tenant", &TaskArgument::tenant),
      jsonrec::Optional("registration_token_credential_id",
                        &TaskArgument::registration_token_credential_id),
      jsonrec::Optional("va_personal_tenant_id", &TaskArgument::va_personal_tenant_id));
}

core::Result<TaskArgument> DecodeArgument(std::string_view text) {
  return handler::DecodeArgument<TaskArgument>(text);
}

}  // namespace redeployva
