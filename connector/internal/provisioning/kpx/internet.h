// Internet access of a tenant project: RBAC policies that let the project use the cluster's
// external networks.
#pragma once

#include <string>
#include <vector>

#include "connector/internal/openstack/hub.h"
#include "pkg/core/context.h"

namespace kpx {

// Gives the project "access_as_external" to every network of the first group whose names all
// resolve (groups are alternatives, tried in order). A network that already has such a policy
// for the project is left as it is; the first failure stops, networks attached before it stay
// attached. Errors: "no internet network group is fully available: ..." (code NetworkNotFound
// when a name did not resolve), "list RBAC policies for network %q project %s: ...",
// "create RBAC policy for network %q project %s: ...".
core::Error AttachInternetNetwork(const core::Context& ctx, const openstack::Hub& hub,
                                  const std::string& project_id,
                                  const std::vector<std::vector<std::string>>& groups);

}  // namespace kpx
