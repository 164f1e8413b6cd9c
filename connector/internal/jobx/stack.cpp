/*
 * Builds composite jobs from the settings kept by the SettingsBuilder base: a stack with a
 * collecting aggregator, or a parallel group with a concurrent aggregator and a cancellation
 * policy. The factory variants first create every child through CreateAll with the factory
 * middleware chain. They then compose the created jobs with the same builder and pass the combined
 * closer along with the job.
 */
#include "connector/internal/jobx/stack.h"

#include <utility>

#include "pkg/jobutil/parallel.h"
#include "pkg/jobutil/stack.h"

namespace jobx {

// Both builders start from the same default error handling, errh::First wrapping errh::Ignore;
// ParallelBuilder adds its cancellation policy on top.
StackBuilder::StackBuilder() : SettingsBuilder(Settings::Defaults(errh::First(errh::Ignore))) {}

Job StackBuilder::Compose(std::vector<Job> jobs) const {
  return jobutil::Stack(std::move(jobs))
      .WithCollectingAggregator(s_.aggregator)
      .WithMiddlewares({s_.JobChain()});
}

JobFactory StackBuilder::ComposeFactory(std::vector<JobFactory> factories) const {
  // The lambda holds a copy of the builder, so settings changed on the builder after this call do
  // not reach the factory.
  return JobFactory([self = *this, factories = std::move(factories)](
                        const core::Context& ctx) -> core::Result<Created> {
    core::Result<CreatedAll> all = CreateAll(ctx, factories, self.s_.FactoryChain());
    // A failed creation yields no job; its error is passed up as it is.
    if (!all.ok()) return all.error();
    return Created{self.Compose(std::move(all->jobs)), std::move(all->closer)};
  });
}

ParallelBuilder::ParallelBuilder()
    : SettingsBuilder(Settings::Defaults(errh::First(errh::Ignore))),
      cancellation_(jobutil::NoCancellation()) {}

ParallelBuilder ParallelBuilder::WithCancellationPolicy(
    jobutil::CancellationPolicyPtr policy) const {
  // The receiver keeps its own policy, so one shared builder can be specialised for each use
  // without affecting the others.
  ParallelBuilder b = *this;
  b.cancellation_ = std::move(policy);
  return b;
}

Job ParallelBuilder::Compose(std::vector<Job> jobs) const {
  return jobutil::Parallel(std::move(jobs))
      .WithErrorAggregator(s_.aggregator.Concurrent())
      .WithMiddlewares({s_.JobChain()})
      .WithCancellationPolicy(cancellation_);
}

JobFactory ParallelBuilder::ComposeFactory(std::vector<JobFactory> factories) const {
  return JobFactory([self = *this, factories = std::move(factories)](
                        const core::Context& ctx) -> core::Result<Created> {
    core::Result<CreatedAll> all = CreateAll(ctx, factories, self.s_.FactoryChain());
    if (!all.ok()) return all.error();
    return Created{self.Compose(std::move(all->jobs)), std::move(all->closer)};
  });
}

StackBuilder Stack() { return StackBuilder(); }
ParallelBuilder Parallel() { return ParallelBuilder(); }
ParallelBuilder ServeParallel() {
  return ParallelBuilder().WithCancellationPolicy(jobutil::CancellationOnAnyExit());
}

}  // namespace jobx
