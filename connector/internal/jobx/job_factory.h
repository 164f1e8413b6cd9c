// Job factories: create what a unit needs and hand back its job and a closer for what they
// created, or fail and leave nothing open.
#pragma once

#include <functional>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/result.h"
#include "pkg/iox/close.h"
#include "pkg/jobutil/job.h"

namespace jobx {

using Job = jobutil::Job;

// What a factory made: the unit's job and the closer of what it created. The caller owns the
// closer and runs it exactly once, after the job has ended or instead of running it.
struct Created {
  Job job;
  iox::CloseFunc closer;
};

class JobFactory;

// Wraps a factory.
using FactoryMiddleware = std::function<JobFactory(JobFactory)>;

// A factory. The context it is called with serves the creation only; the job gets its own
// context when it runs. On failure everything the factory created is already closed.
class JobFactory {
 public:
  using Fn = std::function<core::Result<Created>(const core::Context&)>;

  JobFactory() = default;
  JobFactory(Fn fn) : fn_(std::move(fn)) {}  // NOLINT(google-explicit-constructor)

  core::Result<Created> New(const core::Context& ctx) const { return fn_(ctx); }
  core::Result<Created> operator()(const core::Context& ctx) const { return fn_(ctx); }
  explicit operator bool() const { return static_cast<bool>(fn_); }

  // The factory wrapped with each middleware in list order: the first is the innermost.
  JobFactory WrapWith(const std::vector<FactoryMiddleware>& middlewares) const;

 private:
  Fn fn_;
};

// Builds one job from a list of jobs, or one factory from a list of factories.
using ComposeFunc = std::function<Job(std::vector<Job>)>;
using ComposeFactoryFunc = std::function<JobFactory(std::vector<JobFactory>)>;

// A factory that creates nothing and returns `job` with a closer that does nothing.
JobFactory ToFactory(Job job);

// A job that creates with `factory`, runs the job it made, then runs its closer (ignoring the
// closer's error, also when the job failed) and returns the job's result.
Job ToJob(JobFactory factory);

// A job that calls `fn` and returns none.
Job Done(std::function<void(const core::Context&)> fn);

// The factory calls the wrapped one with mapper(ctx), and its job runs with mapper of the
// context it is given.
FactoryMiddleware MapContext(std::function<core::Context(const core::Context&)> mapper);

// The middlewares applied in list order (the first innermost), then `recovery` outermost.
// Empty entries are skipped.
jobutil::Middleware ChainMiddlewares(jobutil::Middleware recovery,
                                     std::vector<jobutil::Middleware> middlewares);
FactoryMiddleware ChainFactoryMiddlewares(FactoryMiddleware recovery,
                                          std::vector<FactoryMiddleware> middlewares);

// A fault raised by the factory becomes (no job, no closer, "panic: <value>") after the
// context's panic observers were told.
FactoryMiddleware DefaultFactoryRecovery();

}  // namespace jobx
