// A stack of jobs: all start together and stop strictly from the top down. Only the top job
// sees the caller's context end; a job below is cancelled only after every job above it has
// ended. Each job sees the caller's context values (logger and the like). A job that throws is
// turned into the error "panic: <what>" and logged as "panic recovered". The result is the
// first error in order of job exit; later errors are logged as "suppressed error".
#pragma once

#include <vector>

#include "connector/internal/zvcapp/job.h"

namespace zvcapp {

core::Error RunStack(const core::Context& ctx, const std::vector<Job>& jobs);

// The factories composed into one, bottom first: they run one after the other with the given
// context; when one fails, the closers made so far run in creation order and its error is
// returned unchanged. On success: one job, the stack of the jobs, and one closer that runs the
// closers in creation order and returns the first error.
JobFactory ComposeStack(std::vector<JobFactory> factories);

}  // namespace zvcapp
