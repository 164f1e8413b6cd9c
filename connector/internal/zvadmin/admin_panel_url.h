// The address of the cluster's administration panel, found from the public endpoint of the
// identity service in the catalog.
#pragma once

#include <string>

#include "connector/internal/openstack/sdi/identity_service.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"

namespace zvadmin {

// The panel address (BuildAdminConsoleURL) of the public endpoint of the catalog service of
// type "identity". Errors: "failed to find public identity endpoint: <cause>", "failed to
// build admin console URL: <cause>".
core::Result<std::string> ResolveAdminPanelURL(const core::Context& ctx,
                                               const sdi::IdentityService& identity);

}  // namespace zvadmin
