// Emptying a tenant project before its deletion: its servers with its volumes, its networks
// with whatever keeps them in use, and its images, one at a time in list order. Not-found
// counts as deleted everywhere, so a repeated call picks up where an earlier one stopped.
#pragma once

#include <string>

#include "connector/internal/openstack/hub.h"
#include "pkg/core/context.h"

namespace kpx {

// Deletes every server the hub sees (the hub must be scoped to the project: the list has no
// project filter) and waits for each to be gone. A server gone meanwhile is skipped; another
// failure stops ("delete server %s: ..."). Then the project's volume snapshots (each waited
// for until gone) and its volumes, which the servers held attached; a volume already being
// deleted (a boot volume that went with its server) is left to finish. The first failure
// stops ("delete volume snapshot %s: ...", "delete volume %s: ...").
core::Error DeleteAllProjectVMs(const core::Context& ctx, const openstack::Hub& hub,
                                const std::string& project_id);

// Deletes the project's networks and, first, what keeps them in use, in the order the
// networking service allows: the project's floating IPs, its own ports that no server holds
// (service ports excepted), its routers after their interfaces, then for each network the
// other projects' ports and router interfaces on it. DHCP ports and subnets go with their
// network. The first failure stops ("failed to delete network %q: ..."); not-found counts as
// deleted.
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
