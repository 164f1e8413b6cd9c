#include "connector/internal/jobx/stack.h"

#include <utility>

#include "pkg/jobutil/parallel.h"
#include "pkg/jobutil/stack.h"

namespace jobx {

StackBuilder::StackBuilder() : s_(Settings::Defaults(errh::First(errh::Ignore))) {}

StackBuilder StackBuilder::WithRecovery(jobutil::Middleware recovery) const {
  StackBuilder b = *this;
  b.s_.recovery = std::move(recovery);
  return b;
}
StackBuilder StackBuilder::WithMiddlewares(std::vector<jobutil::Middleware> middlewares) const {
  StackBuilder b = *this;
  b.s_.middlewares = std::move(middlewares);
  return b;
}
StackBuilder StackBuilder::WithFactoryRecovery(FactoryMiddleware recovery) const {
  StackBuilder b = *this;
  b.s_.factory_recovery = std::move(recovery);
  return b;
}
StackBuilder StackBuilder::WithFactoryMiddlewares(
    std::vector<FactoryMiddleware> middlewares) const {
  StackBuilder b = *this;
  b.s_.factory_middlewares = std::move(middlewares);
  return b;
}
StackBuilder StackBuilder::WithErrorAggregator(errh::Aggregator aggregator) const {
  StackBuilder b = *this;
  b.s_.aggregator = std::move(aggregator);
  return b;
}

Job StackBuilder::Compose(std::vector<Job> jobs) const {
  return jobutil::Stack(std::move(jobs))
      .WithErrorAggregator(s_.aggregator.Concurrent())
      .WithMiddlewares({s_.JobChain()});
}

JobFactory StackBuilder::ComposeFactory(std::vector<JobFactory> factories) const {
  return JobFactory([self = *this, factories = std::move(factories)](
                        const core::Context& ctx) -> core::Result<Created> {
    core::Result<CreatedAll> all = CreateAll(ctx, factories, self.s_.FactoryChain());
    if (!all.ok()) return all.error();
    return Created{self.Compose(std::move(all->jobs)), std::move(all->closer)};
  });
}

ParallelBuilder::ParallelBuilder()
    : s_(Settings::Defaults(errh::First(errh::Ignore))), cancellation_(jobutil::NoCancellation()) {}

ParallelBuilder ParallelBuilder::WithRecovery(jobutil::Middleware recovery) const {
  ParallelBuilder b = *this;
  b.s_.recovery = std::move(recovery);
  return b;
}
ParallelBuilder ParallelBuilder::WithMiddlewares(
    std::vector<jobutil::Middleware> middlewares) const {
  ParallelBuilder b = *this;
  b.s_.middlewares = std::move(middlewares);
  return b;
}
ParallelBuilder ParallelBuilder::WithFactoryRecovery(FactoryMiddleware recovery) const {
  ParallelBuilder b = *this;
  b.s_.factory_recovery = std::move(recovery);
  return b;
}
ParallelBuilder ParallelBuilder::WithFactoryMiddlewares(
    std::vector<FactoryMiddleware> middlewares) const {
  ParallelBuilder b = *this;
  b.s_.factory_middlewares = std::move(middlewares);
  return b;
}
ParallelBuilder ParallelBuilder::WithErrorAggregator(errh::Aggregator aggregator) const {
  ParallelBuilder b = *this;
  b.s_.aggregator = std::move(aggregator);
  return b;
}
ParallelBuilder ParallelBuilder::WithCancellationPolicy(
    jobutil::CancellationPolicyPtr policy) const {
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
