// Time-based progress for steps that cannot measure their own.
#pragma once

#include <functional>

#include "pkg/clocking/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/jobutil/job.h"
#include "pkg/progress/stream.h"

namespace estimatedprogress {

using PercentageFunc = std::function<float()>;

// Gives (1 - 0.1^(elapsed / estimate)) x 100: 90 after `estimate`, 99 after twice that,
// approaching 100 without reaching it. `estimate` must be positive.
PercentageFunc NewFunc(clocking::Duration estimate, clocking::Clock* clock = clocking::Real());

// A job that sends a report of `percentage()` into `stream` every second until its context
// ends, also when the stream refuses them; it never fails.
jobutil::Job Emulate(progress::Stream& stream, PercentageFunc percentage,
                     clocking::Clock* clock = clocking::Real());

// Runs `job` with `ctx` while a stream of `sinker` receives the estimated progress; the
// estimate stops when the job ends and the job's result is returned (progress::Run gives the
// stream its final report).
core::Error RunEmulated(const core::Context& ctx, const progress::Sinker& sinker,
                        clocking::Duration estimate, jobutil::Job job,
                        clocking::Clock* clock = clocking::Real());

}  // namespace estimatedprogress
