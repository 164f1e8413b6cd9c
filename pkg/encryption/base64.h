// Padded Base64 (RFC 4648) in its two alphabets: the standard one ("+" and "/") and the
// URL-safe one ("-" and "_").
#pragma once

#include <string>
#include <string_view>

#include "pkg/core/result.h"

namespace encryption {

// Decoders fail with "illegal base64 data at input byte N" (N counted from 0); padding is
// required.
std::string EncodeBase64(std::string_view bytes);
core::Result<std::string> DecodeBase64(std::string_view text);

std::string EncodeBase64URL(std::string_view bytes);
core::Result<std::string> DecodeBase64URL(std::string_view text);

}  // namespace encryption
