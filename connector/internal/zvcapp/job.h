// Jobs, closers and job factories as the application stack uses them.
//
// A job runs until its context ends (or it is done) and returns an error or none. A factory
// creates what its unit needs and returns the unit's job with a closer for what it created; on
// failure it has already closed everything. The caller runs the closer once, after the job has
// ended (or instead of running it).
#pragma once

#include <functional>

#include "pkg/core/context.h"
#include "pkg/core/result.h"

namespace zvcapp {

using Job = std::function<core::Error(const core::Context&)>;
using CloseFunc = std::function<core::Error()>;

struct JobAndCloser {
  Job job;
  CloseFunc closer;
};

using JobFactory = std::function<core::Result<JobAndCloser>(const core::Context&)>;

// A closer that does nothing.
inline core::Error NopClose() { return {}; }

// Runs the factory once with `ctx`; a factory error is returned unchanged. Otherwise runs the
// job with `ctx`, then the closer (its error ignored), and returns the job's result.
core::Error ToJob(const JobFactory& factory, const core::Context& ctx);

}  // namespace zvcapp
