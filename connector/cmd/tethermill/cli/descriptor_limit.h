// The daemon's open-file limit: the descriptors it may hold at its caps (its servers'
// connections, the database pool, the peers) must fit within its soft limit, which a service
// manager's default (1,024) does not hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "connector/internal/config/config.h"
#include "pkg/logcore/logger.h"

namespace cli {

// What the daemon holds besides its servers and its pool: the peers' connections, log and
// library files, event and timer descriptors; the whole of what it ran within before its servers
// held hundreds of connections.
inline constexpr std::size_t kDescriptorReserve = 1024;
// The pool's connections counted when the configuration sets no limit: PostgreSQL's default
// max_connections, which bounds it from the server's side.
inline constexpr std::size_t kUnlimitedPoolCounted = 100;

// The descriptors the daemon may hold at its caps with `cfg`: those of the health and metrics
// servers and of the control socket's (server::MostOpenDescriptors), the database pool's
// connections and kDescriptorReserve.
std::size_t NeededDescriptors(const config::Config& cfg);

// A process's limits of open descriptors; an unlimited one is UINT64_MAX.
struct DescriptorLimits {
  uint64_t soft = 0;
  uint64_t hard = 0;
};

// The soft limit to set for `needed` descriptors: the hard limit when the soft one is below
// `needed` (however far the hard one reaches), none when the soft one suffices or no higher one
// can be set.
std::optional<uint64_t> RaisedSoftLimit(DescriptorLimits now, std::size_t needed);

// Raises the soft limit of open descriptors (RLIMIT_NOFILE) as RaisedSoftLimit says; logs one
// warning when the limit stays below `needed` (the hard limit too low, or the limit could not be
// read or set).
void RaiseDescriptorLimit(std::size_t needed, const logcore::Logger& log);

}  // namespace cli
