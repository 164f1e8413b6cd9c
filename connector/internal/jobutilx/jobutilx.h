// The process's top-level stack: panics and suppressed errors are logged with the logger of
// the context.
#pragma once

#include <vector>

#include "pkg/core/context.h"
#include "pkg/jobutil/errh/errh.h"
#include "pkg/jobutil/job.h"
#include "pkg/jobutil/stack.h"

namespace jobutilx {

// The first error wins; every later error is logged at level error as "suppressed error".
errh::Aggregator DefaultErrorAggregator(const core::Context& ctx);

// A fault raised by the job is logged at level error as "panic recovered" with "reason" and
// "stack", and becomes the error "panic: <value>". The context's panic observers are not told.
jobutil::Job RecoveryMiddleware(jobutil::Job job);

// A stack of `jobs` (bottom first) with DefaultErrorAggregator(ctx) and RecoveryMiddleware.
jobutil::StackBuilder Stack(const core::Context& ctx, std::vector<jobutil::Job> jobs);

}  // namespace jobutilx
