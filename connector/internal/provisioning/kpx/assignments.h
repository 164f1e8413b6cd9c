// Role assignments as the identity service lists them, and their re-creation on another role.
#pragma once

#include <string>
#include <vector>

#include "connector/internal/openstack/hub.h"
#include "connector/internal/provisioning/kpx/assignments_page.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"

namespace kpx {

// Every assignment of the role (GET role_assignments?role.id=..., all pages, no effective or
// subtree expansion), through the service client so that it gets the retries and the
// re-authentication of the cluster's other calls.
core::Result<std::vector<ListedAssignment>> ListRoleAssignments(const core::Context& ctx,
                                                                const openstack::Hub& hub,
                                                                const std::string& role_id);

// The path of `like` with the role `role_id`, segment by segment:
// {projects|domains}/{id}/{users|groups}/{id}/roles/{role id}, or that path under OS-INHERIT/
// ending in inherited_to_projects when the assignment is inherited. The actor and target must
// be set.
std::vector<std::string> AssignmentPath(const std::string& role_id, const ListedAssignment& like);

// Gives `role_id` to the assignment's actor on its target, inherited when the assignment is
// (PUT OS-INHERIT/...); the assignment's own role is not used. The actor and target must be
// set.
core::Error AssignLike(const core::Context& ctx, const openstack::Hub& hub,
                       const std::string& role_id, const ListedAssignment& like);

}  // namespace kpx
