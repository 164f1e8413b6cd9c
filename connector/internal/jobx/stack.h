// Stacks and parallel groups of jobs and of factories.
#pragma once

#include <utility>
#include <vector>

#include "connector/internal/jobx/job_factory.h"
#include "connector/internal/jobx/settings.h"
#include "pkg/jobutil/cancellation_policy.h"

namespace jobx {

class StackBuilder : public SettingsBuilder<StackBuilder> {
 public:
  StackBuilder();

  // A stack of the jobs (bottom first), each wrapped with the middlewares and the recovery.
  Job Compose(std::vector<Job> jobs) const;
  // A factory that creates with every factory bottom first and composes their jobs as a
  // stack; its closer runs the children's closers in creation order.
  JobFactory ComposeFactory(std::vector<JobFactory> factories) const;
  // The builder serves as a ComposeFactoryFunc.
  JobFactory operator()(std::vector<JobFactory> factories) const {
    return ComposeFactory(std::move(factories));
  }
};

class ParallelBuilder : public SettingsBuilder<ParallelBuilder> {
 public:
  ParallelBuilder();

  ParallelBuilder WithCancellationPolicy(jobutil::CancellationPolicyPtr policy) const;

  Job Compose(std::vector<Job> jobs) const;
  JobFactory ComposeFactory(std::vector<JobFactory> factories) const;
  // The builder serves as a ComposeFactoryFunc.
  JobFactory operator()(std::vector<JobFactory> factories) const {
    return ComposeFactory(std::move(factories));
  }

 private:
  jobutil::CancellationPolicyPtr cancellation_;
};

// Job and factory recovery, no other middlewares, the first error wins.
StackBuilder Stack();
// As Stack(), and the end of one job leaves the others running.
ParallelBuilder Parallel();
// As Parallel(), but the first job to end, even without error, cancels all others: for groups
// of servers that live and die together.
ParallelBuilder ServeParallel();

}  // namespace jobx
