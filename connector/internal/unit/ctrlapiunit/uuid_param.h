// Registration ids as the routes accept them: the canonical form, with braces, with the
// "urn:uuid:" prefix, or 32 hexadecimal digits.
#pragma once

#include <string_view>

#include "pkg/core/result.h"
#include "pkg/uuidx/uuid.h"

namespace ctrlapiunit {

// Errors: "invalid UUID length: <n>", "invalid UUID format".
core::Result<uuidx::UUID> parseUUID(std::string_view text);

}  // namespace ctrlapiunit
