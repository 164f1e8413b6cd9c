// A parallel group of jobs: all start together; a cancellation policy decides whether the end
// of one job cancels the others.
#pragma once

#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/jobutil/cancellation_policy.h"
#include "pkg/jobutil/errh/errh.h"
#include "pkg/jobutil/job.h"

namespace jobutil {

class ParallelBuilder {
 public:
  // The first error in order of job exit wins, no middlewares, no cancellation.
  explicit ParallelBuilder(std::vector<Job> jobs);

  ParallelBuilder WithMiddlewares(std::vector<Middleware> middlewares) const;
  ParallelBuilder WithErrorAggregator(errh::ConcurrentAggregator aggregator) const;
  ParallelBuilder WithCancellationPolicy(CancellationPolicyPtr policy) const;

  // Runs every job in a worker of its own and returns the aggregate of their results once all
  // have ended.
  core::Error Run(const core::Context& ctx) const;

  // A group is a job itself.
  core::Error operator()(const core::Context& ctx) const { return Run(ctx); }

 private:
  std::vector<Job> jobs_;
  errh::ConcurrentAggregator aggregator_;
  std::vector<Middleware> middlewares_;
  CancellationPolicyPtr cp_;
};

inline ParallelBuilder Parallel(std::vector<Job> jobs) { return ParallelBuilder(std::move(jobs)); }

}  // namespace jobutil
