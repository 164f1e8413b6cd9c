/*
 * Computes how many descriptors the daemon may hold at its caps, and lifts the process's soft
 * RLIMIT_NOFILE toward that number. NeededDescriptors adds the server caps, the pool and a
 * reserve. RaiseDescriptorLimit reads the current limits and asks RaisedSoftLimit whether to raise
 * the soft one. It sets the raised value, then warns once if the soft limit is still short. The
 * helpers convert between rlim_t and the uint64_t form, in which RLIM_INFINITY is UINT64_MAX.
 */
#include "connector/cmd/tethermill/cli/descriptor_limit.h"

#include <sys/resource.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "connector/internal/unit/ctrlapiunit/server.h"
#include "connector/internal/unit/metricsunit/server.h"
#include "pkg/http/server/server.h"

namespace cli {

namespace {

// An unlimited limit becomes UINT64_MAX, so it compares as larger than any `needed`.
uint64_t FromRlim(rlim_t v) { return v == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(v); }

// Reads errno when called, so it must come straight after the failing system call, before anything
// else can change errno.
std::string ErrnoText() { return std::error_code(errno, std::generic_category()).message(); }

// Logs an unlimited value as -1, because UINT64_MAX does not fit in an int64_t.
int64_t Shown(uint64_t v) { return v == UINT64_MAX ? -1 : static_cast<int64_t>(v); }

}  // namespace

std::size_t NeededDescriptors(const config::Config& cfg) {
  // A max_open_conns of zero or below sets no pool limit, so kUnlimitedPoolCounted is counted
  // instead. For example, 20 counts 20, and 0 counts 100.
  const std::size_t pool = cfg.database.max_open_conns > 0
                               ? static_cast<std::size_t>(cfg.database.max_open_conns)
                               : kUnlimitedPoolCounted;
  // The health and the metrics server, the control socket.
  return 2 * server::MostOpenDescriptors(metricsunit::kMaxConnections) +
         server::MostOpenDescriptors(ctrlapiunit::kCtrlMaxConnections) + pool + kDescriptorReserve;
}

std::optional<uint64_t> RaisedSoftLimit(DescriptorLimits now, std::size_t needed) {
  // Soft 1024, hard 2048, needed 3200 gives 2048 even though that is still short; the caller's
  // final check warns about it.
  if (now.soft >= needed || now.hard <= now.soft) return std::nullopt;
  return now.hard;
}

void RaiseDescriptorLimit(std::size_t needed, const logcore::Logger& log) {
  auto warn = [&](const std::string& why, DescriptorLimits limits) {
    log.Warn("the open-file limit is below the descriptors the daemon may hold at its caps",
             {logcore::Str("reason", why), logcore::Int("needed", static_cast<int64_t>(needed)),
              logcore::Int("soft-limit", Shown(limits.soft)),
              logcore::Int("hard-limit", Shown(limits.hard))});
  };
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) {
    // On a failed read the warning shows zero limits, the DescriptorLimits defaults.
    warn(std::string("cannot read the limit: ") + ErrnoText(), {});
    return;
  }
  DescriptorLimits now{FromRlim(rl.rlim_cur), FromRlim(rl.rlim_max)};
  if (auto raised = RaisedSoftLimit(now, needed)) {
    // UINT64_MAX goes back to RLIM_INFINITY. rlim_max stays as read, so only the soft limit
    // changes.
    rl.rlim_cur = *raised == UINT64_MAX ? RLIM_INFINITY : static_cast<rlim_t>(*raised);
    if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) {
      warn(std::string("cannot raise the soft limit to the hard one: ") + ErrnoText(), now);
      return;
    }
    // After a failed set the function has already returned, so each path logs at most one warning.
    now.soft = *raised;
  }
  // Also reached when no raise was tried because hard <= soft.
  if (now.soft < needed) warn("the hard limit is lower", now);
}

}  // namespace cli
