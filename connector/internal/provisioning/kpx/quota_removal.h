// The removal of a tenant project's quota records. The compute, network and block-storage
// services keep a project's limits apart from the project: deleting the project leaves them
// behind (the network service still lists them), so they go first.
#pragma once

#include <string>

#include "connector/internal/openstack/hub.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace kpx {

// Returns the project's compute, network and block-storage quotas to the services' defaults,
// which removes the records the services keep of them. `hub` acts in a scope that may manage
// the project's quotas (the project itself, as the quota update does). A project without
// records of its own counts as done (not-found is success); the first other failure stops:
// "failed to delete compute quotas: ...", "... network quotas: ...", "... storage quotas: ...".
core::Error DeleteProjectQuotas(const core::Context& ctx, const openstack::Hub& hub,
                                const std::string& project_id);

}  // namespace kpx
