/*
 * Decodes the tenant-only task argument with the generic capped decoder. It also parses UUID text
 * and reports length errors separately from format errors.
 */
#include "connector/internal/unit/taskunit/handler/argument.h"

#include "connector/internal/unit/taskunit/handler/decode_argument.h"

namespace handler {

constexpr auto JsonFields(jsonrec::Tag<TenantArgument>) {
  return jsonrec::Fields(jsonrec::Optional("tenant", &TenantArgument::tenant));
}

core::Result<TenantArgument> DecodeTenantArgument(std::string_view text) {
  return DecodeArgument<TenantArgument>(text);
}

core::Result<uuidx::UUID> ParseUUID(std::string_view text) {
  if (auto id = uuidx::UUID::Parse(text)) return *id;
  // An empty text gives "invalid UUID length: 0"; a 36-character text that fails to parse gives
  // the format error.
  if (text.size() != 36) return core::New("invalid UUID length: " + std::to_string(text.size()));
  return core::New("invalid UUID format");
}

}  // namespace handler
