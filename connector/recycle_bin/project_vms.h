// Runs one action on every server of a project, one after the other in list order; the first
// failure ends the run and leaves the servers after it untouched.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "connector/internal/openstack/hub.h"
#include "connector/internal/openstack/sdi/compute_server.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"

namespace recycle_bin {

using VMAction = std::function<core::Error(const core::Context&, const std::string& server_id)>;

// "servers.list" without a filter: the servers of the project the hub is scoped to.
core::Result<std::vector<sdi::Server>> listServers(const core::Context& ctx,
                                                   const openstack::Hub& hub);

// Lists the servers ("list servers: %w"), logs `message` with "project-id" and "vm-count", and
// runs `action` on each server's ID; the action's first error is returned unchanged. "hub is
// nil" and "action is nil" for a missing hub or action.
core::Error forEachProjectVM(const core::Context& ctx, const std::shared_ptr<openstack::Hub>& hub,
                             const std::string& project_id, std::string_view message,
                             const VMAction& action);

}  // namespace recycle_bin
