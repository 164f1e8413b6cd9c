// The waits of the recycle bin: they read the server every 30 s (the first read 30 s after the
// wait starts) and have no limit of their own: the context's end (the operation's deadline)
// ends them with its error.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "connector/internal/openstack/sdi/compute_servers.h"
#include "pkg/clocking/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"

namespace recycle_bin {

inline constexpr clocking::Duration kPollInterval = std::chrono::seconds(30);

// One read of a wait: (done, the wait's error); not done reads again.
using PollCheck = std::function<std::pair<bool, core::Error>(const core::Result<sdi::Server>& got)>;

// Reads server `id` every kPollInterval on the facade's clock until `check` says done.
core::Error pollServer(const core::Context& ctx, const sdi::ComputeServiceServers& servers,
                       const std::string& id, const PollCheck& check);

// Reads server `id` now: none when it does not exist (404), the read's error otherwise.
core::Result<std::optional<sdi::Server>> readServer(const core::Context& ctx,
                                                    const sdi::ComputeServiceServers& servers,
                                                    const std::string& id);

// Waits until `vm` is no longer busy (isBusy): the server as it then is, or none when it went
// away meanwhile. A failed read ends the wait with "get server %s: %w"; the context's end with
// "server %s (%s) is still busy (status %s, task state %s): %w", naming what the server last
// showed.
core::Result<std::optional<sdi::Server>> waitUntilSettled(const core::Context& ctx,
                                                          const sdi::ComputeServiceServers& servers,
                                                          const sdi::Server& vm);

}  // namespace recycle_bin
