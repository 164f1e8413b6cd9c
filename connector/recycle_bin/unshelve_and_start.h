// Wakes one server: unshelves it when it is shelved (which starts it), starts it otherwise.
#pragma once

#include <memory>
#include <string>

#include "connector/internal/openstack/hub.h"
#include "pkg/core/context.h"

namespace recycle_bin {

// Skipped (logged, success): a server that is gone or already ACTIVE. A busy server is waited
// for until it is at rest first. A shelved server is unshelved and waited for until it is
// ACTIVE ("unshelve server %s: %w", "wait for unshelve server %s: %w"); any other is sent a
// start without a wait ("start server %s: %w"), so the service's refusal of a start (for a
// server in ERROR, say) fails the call.
core::Error unshelveAndStartVM(const core::Context& ctx, const std::shared_ptr<openstack::Hub>& hub,
                               const std::string& project_id, const std::string& id);

}  // namespace recycle_bin
