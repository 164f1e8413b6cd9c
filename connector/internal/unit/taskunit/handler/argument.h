// Decoding of a tenant task's argument (the task record's "argument", raw JSON from the task
// manager): its size and nesting are capped, keys that a handler does not read are ignored,
// and a value of the wrong type is an error, never a crash.
#pragma once

#include <string>
#include <string_view>

#include "pkg/core/error.h"
#include "pkg/core/result.h"
#include "pkg/jsonrec/field.h"
#include "pkg/uuidx/uuid.h"

namespace handler {

// The most bytes and the deepest nesting a task argument may have: far beyond any real one.
inline constexpr size_t kMaxArgumentBytes = 1 << 20;
inline constexpr size_t kMaxArgumentDepth = 32;

// "tenant": {"uuid", "name"}; a missing uuid is the nil UUID, a malformed one an error.
struct TenantArg {
  uuidx::UUID uuid;
  std::string name;
};
constexpr auto JsonFields(jsonrec::Tag<TenantArg>) {
  return jsonrec::Fields(jsonrec::Optional("uuid", &TenantArg::uuid),
                         jsonrec::Optional("name", &TenantArg::name));
}

// The argument of the tasks that name only their tenant (deprovision and the lifecycle
// changes).
struct TenantArgument {
  TenantArg tenant;
};
core::Result<TenantArgument> DecodeTenantArgument(std::string_view text);

// A UUID in text form: "invalid UUID length: <n>" or "invalid UUID format" when it is not one.
core::Result<uuidx::UUID> ParseUUID(std::string_view text);

}  // namespace handler
