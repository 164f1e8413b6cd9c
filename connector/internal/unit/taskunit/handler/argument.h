// Decoding of a tenant task's argument (the task record's "argument", raw JSON from the task
// manager): its size and nesting are capped, keys that a handler does not read are ignored,
// and a value of the wrong type is an error, never a crash.
#pragma once

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "pkg/core/error.h"
#include "pkg/core/result.h"
#include "pkg/uuidx/uuid.h"

namespace handler {

// The most bytes and the deepest nesting a task argument may have: far beyond any real one.
inline constexpr size_t kMaxArgumentBytes = 1 << 20;
inline constexpr size_t kMaxArgumentDepth = 32;

// Parses `text` within the caps and hands the object to `read`, which throws on a value of
// the wrong type; the parser's, the caps' or the reader's complaint becomes the error. JSON
// null reads as an empty object; any other non-object is an error.
core::Error DecodeObject(std::string_view text,
                         const std::function<void(const nlohmann::ordered_json&)>& read);

// "tenant": {"uuid", "name"}; a missing uuid is the nil UUID, a malformed one an error.
struct TenantArg {
  uuidx::UUID uuid;
  std::string name;
};
TenantArg ReadTenant(const nlohmann::ordered_json& argument);

// The argument of the tasks that name only their tenant (deprovision and the lifecycle
// changes).
struct TenantArgument {
  TenantArg tenant;
};
core::Result<TenantArgument> DecodeTenantArgument(std::string_view text);

// A UUID in text form: "invalid UUID length: <n>" or "invalid UUID format" when it is not one.
core::Result<uuidx::UUID> ParseUUID(std::string_view text);

}  // namespace handler
