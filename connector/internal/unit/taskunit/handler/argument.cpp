#include "connector/internal/unit/taskunit/handler/argument.h"

#include <nlohmann/json.hpp>

#include "pkg/json_converter/fields.h"

namespace handler {

core::Error DecodeObject(std::string_view text,
                         const std::function<void(const nlohmann::ordered_json&)>& read) {
  auto parsed = json_converter::ParseOrdered(text, {kMaxArgumentBytes, kMaxArgumentDepth});
  if (!parsed.ok()) return parsed.error();
  if (parsed->is_null()) *parsed = nlohmann::ordered_json::object();
  try {
    json_converter::ExpectObject(*parsed, "task argument");
    read(*parsed);
  } catch (const std::exception& ex) {
    return core::New(ex.what());
  }
  return {};
}

TenantArg ReadTenant(const nlohmann::ordered_json& argument) {
  TenantArg t;
  const nlohmann::ordered_json* tenant = json_converter::Present(argument, "tenant");
  if (tenant == nullptr) return t;
  json_converter::ExpectObject(*tenant, "tenant");
  json_converter::ReadField(*tenant, "uuid", t.uuid);
  json_converter::ReadField(*tenant, "name", t.name);
  return t;
}

core::Result<TenantArgument> DecodeTenantArgument(std::string_view text) {
  TenantArgument arg;
  core::Error err =
      DecodeObject(text, [&](const nlohmann::ordered_json& j) { arg.tenant = ReadTenant(j); });
  if (err) return err;
  return arg;
}

core::Result<uuidx::UUID> ParseUUID(std::string_view text) {
  if (auto id = uuidx::UUID::Parse(text)) return *id;
  if (text.size() != 36) return core::New("invalid UUID length: " + std::to_string(text.size()));
  return core::New("invalid UUID format");
}

}  // namespace handler
