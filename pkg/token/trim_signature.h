// Log forms of a token: what of a token may be written to a log.
#pragma once

#include <string>
#include <string_view>

namespace token {

// The token without its signature: with more than two dot-separated parts, the first two
// joined by a dot (a JSON web token keeps header and payload); otherwise unchanged.
std::string TrimSignature(std::string_view token);

// What a log may show of a token: TrimSignature of a JSON web token (three or more parts), and
// of anything else, which would be usable whole, the first 8 hex digits of its SHA-256.
std::string ForLog(std::string_view token);

}  // namespace token
