// Header fields as they may be logged: the values of credential headers (authorization,
// cookies, tokens, keys, secrets, passwords) are replaced by "***".
#pragma once

#include <string>
#include <string_view>

#include "pkg/http/server/headers.h"

namespace server {

// True for a header whose value is a credential: Authorization, Proxy-Authorization, Cookie,
// Set-Cookie, and every name that contains "token", "secret", "password", "api-key" or
// "apikey" (without regard to case).
bool IsCredentialHeader(std::string_view name);

// The headers with credential values masked.
Headers Masked(const Headers& headers);

// The headers as one text, "map[Name:[v1 v2] Other:[v]]" in the order received, with
// credential values masked.
std::string MaskedHeaderText(const Headers& headers);

}  // namespace server
