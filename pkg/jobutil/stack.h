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
  StackBuilder WithErrorAggregator(errh::ConcurrentAggregator aggregator) const;

  // Runs every job in a worker of its own and returns the aggregate of their results once all
  // have ended. Only the top job sees `ctx` end; the ones below see its values but are
  // cancelled by the stack. Whichever job ends first, the stack stops from the top.
  core::Error Run(const core::Context& ctx) const;

  // A stack is a job itself.
  core::Error operator()(const core::Context& ctx) const { return Run(ctx); }

 private:
  std::vector<Job> jobs_;
  errh::ConcurrentAggregator aggregator_;
  std::vector<Middleware> middlewares_;
};

inline StackBuilder Stack(std::vector<Job> jobs) { return StackBuilder(std::move(jobs)); }

}  // namespace jobutil
