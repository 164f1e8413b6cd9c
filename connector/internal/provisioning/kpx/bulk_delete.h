// Emptying a tenant project before its deletion: its servers, its networks and its images,
// one at a time in list order.
#pragma once

#include <string>

#include "connector/internal/openstack/hub.h"
#include "pkg/core/context.h"

namespace kpx {

// Deletes every server the hub sees (the hub must be scoped to the project: the list has no
// project filter) and waits for each to be gone. A server gone meanwhile is skipped; another
// failure stops ("delete server %s: ...").
core::Error DeleteAllProjectVMs(const core::Context& ctx, const openstack::Hub& hub,
                                const std::string& project_id);

// Deletes the project's networks; the first failure stops ("failed to delete network %q:
// ..."), a network gone meanwhile counts as deleted.
core::Error DeleteAllNetworks(const core::Context& ctx, const openstack::Hub& hub,
                              const std::string& project_id);

// Deletes the images owned by the project among those the hub sees; a failed deletion is
// logged and the next image follows. Only a failed list fails.
core::Error DeleteAllProjectImages(const core::Context& ctx, const openstack::Hub& hub,
                                   const std::string& project_id);

// Deletes what the networking service keeps of a project after its networks are gone and
// that deleting the project itself would leave behind: its security groups (with their rules,
// the default group included) and the RBAC policies that give it access to other projects'
// networks. Not-found counts as deleted; the first other failure stops.
core::Error DeleteProjectNetworkAccess(const core::Context& ctx, const openstack::Hub& hub,
                                       const std::string& project_id);

}  // namespace kpx
