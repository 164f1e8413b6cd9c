// Jobs, closers and job factories as the application stack uses them (those of jobx).
#pragma once

#include "connector/internal/jobx/job_factory.h"
#include "pkg/iox/close.h"

namespace zvcapp {

using Job = jobx::Job;
using CloseFunc = iox::CloseFunc;
using JobAndCloser = jobx::Created;
using JobFactory = jobx::JobFactory;

// A closer that does nothing.
inline core::Error NopClose() { return {}; }

// Runs the factory once with `ctx`; a factory error is returned unchanged. Otherwise runs the
// job with `ctx`, then the closer (its error ignored), and returns the job's result.
inline core::Error ToJob(const JobFactory& factory, const core::Context& ctx) {
  return jobx::ToJob(factory)(ctx);
}

}  // namespace zvcapp
