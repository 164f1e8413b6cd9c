#include "pkg/jobutil/parallel.h"

#include <memory>
#include <stdexcept>
#include <utility>

#include "pkg/jobutil/workers.h"

namespace jobutil {

ParallelBuilder::ParallelBuilder(std::vector<Job> jobs)
    : jobs_(std::move(jobs)),
      aggregator_(errh::First(errh::Ignore).Concurrent()),
      cp_(NoCancellation()) {}

ParallelBuilder ParallelBuilder::WithMiddlewares(std::vector<Middleware> middlewares) const {
  ParallelBuilder copy = *this;
  copy.middlewares_ = std::move(middlewares);
  return copy;
}

ParallelBuilder ParallelBuilder::WithErrorAggregator(errh::ConcurrentAggregator aggregator) const {
  ParallelBuilder copy = *this;
  copy.aggregator_ = std::move(aggregator);
  return copy;
}

ParallelBuilder ParallelBuilder::WithCancellationPolicy(CancellationPolicyPtr policy) const {
  ParallelBuilder copy = *this;
  copy.cp_ = std::move(policy);
  return copy;
}

core::Error ParallelBuilder::Run(const core::Context& ctx) const {
  if (!cp_) throw std::logic_error("parallel group run without a cancellation policy");
  const Middleware chain = ChainMiddlewares(middlewares_);
  const size_t n = jobs_.size();
  PolicyContext pc = cp_->NewContext(ctx);
  // Ends exactly when the policy's context ends, unless the group must stop early because a
  // worker could not be started.
  const core::WithCancelResult run = core::WithCancel(pc.ctx);

  // A lone job needs no thread of its own: the caller runs it, and its result waits in the
  // queue's one place for the aggregator.
  const bool lone = n == 1;
  auto queue = std::make_shared<errh::ErrorQueue>(lone ? 1 : 0);
  if (n == 0) queue->Close();
  const errh::Handler on_result =
      errh::JoinHandlers({errh::ConcurrentCollectorN(n, queue), pc.on_exit});

  detail::Workers workers(lone ? 0 : n);
  for (size_t i = 0; i < n && !lone; ++i) {
    bool started =
        workers.Start([&, job = chain(jobs_[i])] { on_result(workers.RunGuarded(job, run.ctx)); });
    if (!started) {
      // No aggregation then: stop what runs, let its hand-overs fail, and report the refusal.
      queue->Close();
      run.cancel();
      workers.Join();
      if (pc.close) pc.close();
      workers.RethrowEscaped();
      return workers.StartError();
    }
  }

  if (lone) on_result(workers.RunGuarded(chain(jobs_[0]), run.ctx));

  core::Error result;
  try {
    result = aggregator_(*queue);
  } catch (...) {
    // Stop everything and let pending hand-overs fail; the fault goes on once all have ended.
    queue->Close();
    run.cancel();
    workers.Join();
    if (pc.close) pc.close();
    throw;
  }
  // An aggregator that stopped taking early must not leave a worker waiting to hand over.
  queue->Close();
  workers.Join();
  run.cancel();
  if (pc.close) pc.close();
  workers.RethrowEscaped();
  return result;
}

}  // namespace jobutil
