// Padded Base64 with the URL-safe alphabet ("-" and "_").
#pragma once

#include <string>
#include <string_view>

#include "pkg/core/result.h"

namespace encryption {

std::string EncodeBase64URL(std::string_view bytes);
// Fails with "illegal base64 data at input byte N" (N counted from 0).
core::Result<std::string> DecodeBase64URL(std::string_view text);

}  // namespace encryption
