// Role look-up by name.
#pragma once

#include <string>

#include "connector/internal/openstack/hub.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"

namespace kpx {

// The id of the role named `name`: the first global role of that name, else the first of the
// list. None is "role %q not found" with code RoleNotFound.
core::Result<std::string> resolveRoleID(const core::Context& ctx, const openstack::Hub& hub,
                                        const std::string& name);

// `ctx` carrying a cache of resolved role ids: within it every role name is listed once.
// For one multi-step operation (a provisioning resolves project_admin and image_upload for
// its groups and again for its service user); role ids do not change under it.
core::Context WithRoleCache(const core::Context& ctx);

}  // namespace kpx
