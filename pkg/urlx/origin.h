// The origin of an address (scheme, host and port), the unit of trust for what a request may
// carry: credentials, bodies and downloaded keys stay within one origin.
#pragma once

#include <string>
#include <string_view>

#include "pkg/urlx/url.h"

namespace urlx {

// "scheme://host:port", lower case, with the scheme's port (80, 443) filled in when absent.
std::string Origin(const URL& u);

// Both texts parse as absolute addresses of one origin.
bool SameOrigin(std::string_view a, std::string_view b);

}  // namespace urlx
