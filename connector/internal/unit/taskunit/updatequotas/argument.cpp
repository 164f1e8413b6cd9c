/*
 * Maps the JSON text of the quota update task onto TaskArgument. DecodeArgument hands the text to
 * the shared handler decoder, and the JsonFields overload lists the JSON key that each member is
 * read from.
 */
#include "connector/internal/unit/taskunit/updatequotas/argument.h"

#include "connector/internal/unit/taskunit/handler/decode_argument.h"
#include "connector/internal/unit/taskunit/models/limit_list_codec.h"

namespace updatequotas {

constexpr auto JsonFields(jsonrec::Tag<TaskArgument>) {
  // Every key is optional. A missing key leaves the member's default: an empty uuid, false, an
  // empty list or an unset image_upload. The quota list is read through LimitListCodec.
  return jsonrec::Fields(jsonrec::Optional("tenant_uuid", &TaskArgument::tenant_uuid),
                         jsonrec::Optional("internet_access", &TaskArgument::internet_access),
                         jsonrec::Optional("new_quota_limits", &TaskArgument::new_quota_limits)
                             .With(models::LimitListCodec{}),
                         jsonrec::Optional("image_upload", &TaskArgument::image_upload));
}

core::Result<TaskArgument> DecodeArgument(std::string_view text) {
  return handler::DecodeArgument<TaskArgument>(text);
}

}  // namespace updatequotas
