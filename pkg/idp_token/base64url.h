// The unpadded base64url encoding of the parts of a JSON web token and of key parameters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "pkg/core/result.h"

namespace idp_token {

std::string Base64URLEncode(std::string_view bytes);

// Refuses padding, characters outside the URL alphabet, impossible lengths and non-zero
// unused bits, and texts that would decode to more than `max_bytes`.
core::Result<std::string> Base64URLDecode(std::string_view text, size_t max_bytes);

}  // namespace idp_token
