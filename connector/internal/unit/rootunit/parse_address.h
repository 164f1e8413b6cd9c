// The cluster's service addresses, read fully at start so that a bad one ends the start with
// its key's message instead of failing later inside the HTTP client.
#pragma once

#include <string_view>

#include "pkg/core/result.h"
#include "pkg/urlx/url.h"

namespace rootunit {

// Parses `text` as a request URL (an absolute URL, or an absolute path unless
// `need_absolute`), then checks what a client needs to reach it: http or https, a host, a port
// from 1 to 65535.
core::Result<urlx::URL> ParseAddress(std::string_view text, bool need_absolute);

}  // namespace rootunit
