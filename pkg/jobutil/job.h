// Job: long-running work that takes a context and returns an error or none when it ends.
#pragma once

#include <functional>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace jobutil {

using Job = std::function<core::Error(const core::Context&)>;

// Wraps a job.
using Middleware = std::function<Job(Job)>;

// One middleware that wraps a job with the last middleware first, so the first of the list is
// the outermost and runs first. Empty entries are skipped.
Middleware ChainMiddlewares(std::vector<Middleware> middlewares);

}  // namespace jobutil
