// The address of the cluster's administration panel, derived from the identity service's
// public endpoint: the panel listens on port 8888 of the same host, over HTTPS.
#pragma once

#include <string>

#include "pkg/core/result.h"

namespace zvadmin {

// "https://<host>:8888" for the host of `endpoint_url` (an IPv6 host in brackets); the
// endpoint's scheme, user, port, path, query and fragment are dropped.
// Errors: "failed to parse endpoint URL %q: <cause>", "endpoint URL %q has no hostname".
core::Result<std::string> BuildAdminConsoleURL(const std::string& endpoint_url);

}  // namespace zvadmin
