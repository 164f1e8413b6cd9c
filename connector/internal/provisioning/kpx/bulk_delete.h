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

// A network of the project still holds another project's port or router interface; the
// text names them.
extern const core::Error kNetworkInUse;

// Deletes the project's networks and, first, what of the project keeps them in use, in the
// order the networking service allows: the project's floating IPs, its own ports (service
// ports excepted), its routers after their interfaces. DHCP ports and subnets go with their
// network. Only what the project owns is removed: a network that another project's port or
// router interface still uses fails with kNetworkInUse, naming them, and is left as it is.
// The first failure stops ("failed to delete network %q: ..."); not-found counts as deleted.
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
