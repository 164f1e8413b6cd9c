// A stack of jobs: all start together and they stop strictly from the top down, each job
// cancelled only after every job above it has ended.
#pragma once

#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/jobutil/errh/errh.h"
#include "pkg/jobutil/job.h"

namespace jobutil {

class StackBuilder {
 public:
  // Jobs bottom first; the first error in order of job exit wins, no middlewares.
  explicit StackBuilder(std::vector<Job> jobs);

  StackBuilder WithMiddlewares(std::vector<Middleware> middlewares) const;
  // An aggregator that runs beside the jobs from the start, on the caller's thread: it may act
  // (or fail, which stops every job) before any job has ended.
  StackBuilder WithErrorAggregator(errh::ConcurrentAggregator aggregator) const;
  // An aggregator that acts only on the errors it is given (as every errh::Aggregator does):
  // the top job then runs on the caller's thread, which would otherwise only wait, and the
  // aggregator runs there once the top job has ended; any job's end ends the top one, so a
  // failing aggregator still stops the jobs that run. A stack of n jobs costs n - 1 threads.
  StackBuilder WithCollectingAggregator(errh::Aggregator aggregator) const;

  // Runs every job in a worker of its own (the top one on the caller's thread with a
  // collecting aggregator) and returns the aggregate of their results once all have ended.
  // Only the top job sees `ctx` end; the ones below see its values but are cancelled by the
  // stack. Whichever job ends first, the stack stops from the top.
  core::Error Run(const core::Context& ctx) const;

  // A stack is a job itself.
  core::Error operator()(const core::Context& ctx) const { return Run(ctx); }

 private:
  std::vector<Job> jobs_;
  errh::ConcurrentAggregator aggregator_;
  bool top_on_caller_ = false;
  std::vector<Middleware> middlewares_;
};

inline StackBuilder Stack(std::vector<Job> jobs) { return StackBuilder(std::move(jobs)); }

}  // namespace jobutil
