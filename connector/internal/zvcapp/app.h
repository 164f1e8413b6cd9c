// The application: one stack of four jobs, bottom to top: log statistics, the metrics server,
// the health server and the root unit. The factories run bottom first; when one fails, what
// was created is closed and its error returned unchanged. Stopping goes from the top down, so
// "stopped" of the log statistics is the last record of a run.
#pragma once

#include "connector/internal/jobx/job_factory.h"
#include "connector/internal/zvcapp/domain.h"

namespace zvcapp {

// The factory and its job share the domain's environment.
jobx::JobFactory NewFactory(Domain domain);

// `ctx` with a panic observer that logs "panic recovered" with "reason" and "stack" through
// the context's logger.
core::Context WithPanicLogging(const core::Context& ctx);

}  // namespace zvcapp
