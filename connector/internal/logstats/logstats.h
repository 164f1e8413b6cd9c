// The log-statistics job: samples the process memory every 60 s, logs "started" at once,
// "stats" (debug) after each wait and "stopped" (or "failed") with a summary when it ends.
// Every record carries the build identity under "exe-info"; once the logging has dropped
// records (stalled or gone output), "stats" and "stopped" also carry their number under
// "dropped-log-records".
#pragma once

#include <functional>

#include "connector/internal/exe/info.h"
#include "pkg/clocking/clock.h"
#include "pkg/core/context.h"
#include "pkg/logcore/field.h"

namespace logstats {

// Bytes of memory the process holds from the operating system.
using MemorySampler = std::function<double()>;

// The resident memory of the process (from /proc/self/statm), in bytes; 0 when unreadable.
double ProcessMemoryBytes();

// The build identity as a log field: "exe-info" {"name", "version", "build", "date"}, its
// "version" the text `tethermill version` prints (exe::VersionText), so that the start record
// names the commit that runs.
logcore::Field ExeInfoField(const exe::Info& info);

// Runs until `ctx` ends. A cancelled context is a normal stop ("stopped", no error); any other
// end is logged as "failed" and returned.
core::Error Run(const core::Context& ctx, logcore::Field exe_info,
                clocking::Clock& clock = *clocking::Real(),
                const MemorySampler& sample = ProcessMemoryBytes);

inline core::Error Run(const core::Context& ctx, const exe::Info& info) {
  return Run(ctx, ExeInfoField(info));
}

}  // namespace logstats
