#include "pkg/jobutil/stack.h"

#include <memory>
#include <mutex>
#include <utility>

#include "pkg/context/joinctx/joinctx.h"
#include "pkg/jobutil/workers.h"

namespace jobutil {

StackBuilder::StackBuilder(std::vector<Job> jobs)
    : jobs_(std::move(jobs)), aggregator_(errh::First(errh::Ignore).Concurrent()) {}

StackBuilder StackBuilder::WithMiddlewares(std::vector<Middleware> middlewares) const {
  StackBuilder copy = *this;
  copy.middlewares_ = std::move(middlewares);
  return copy;
}

StackBuilder StackBuilder::WithErrorAggregator(errh::ConcurrentAggregator aggregator) const {
  StackBuilder copy = *this;
  copy.aggregator_ = std::move(aggregator);
  copy.top_on_caller_ = false;
  return copy;
}

StackBuilder StackBuilder::WithCollectingAggregator(errh::Aggregator aggregator) const {
  StackBuilder copy = *this;
  copy.aggregator_ = aggregator.Concurrent();
  copy.top_on_caller_ = true;
  return copy;
}

namespace {

struct Item {
  Job job;
  core::Context ctx;
  core::CancelFunc cancel;
  bool done = false;
};

}  // namespace

core::Error StackBuilder::Run(const core::Context& ctx) const {
  const size_t n = jobs_.size();
  if (n == 0) return {};
  const Middleware chain = ChainMiddlewares(middlewares_);

  std::vector<Item> items(n);
  for (size_t i = 0; i < n; ++i) {
    items[i].job = chain(jobs_[i]);
    if (i == n - 1) {
      auto [top_ctx, cancel] = core::WithCancel(ctx);
      items[i].ctx = std::move(top_ctx);
      items[i].cancel = std::move(cancel);
    } else {
      // Cancelled only by the stack, yet carrying the caller's values (logger, request id).
      auto [base, cancel] = core::WithCancel(core::Context::Background());
      items[i].ctx = joinctx::ValuesReplacing(base, ctx);
      items[i].cancel = std::move(cancel);
    }
  }

  // With the top job on this thread, the aggregator runs only once it has ended: every job's
  // error finds room then, instead of a hand-over to an aggregator that is not running yet.
  auto queue = std::make_shared<errh::ErrorQueue>(top_on_caller_ ? n : 0);
  const errh::Handler collect = errh::ConcurrentCollectorN(n, queue);
  std::mutex mu;
  size_t top = n - 1;

  auto exit_step = [&](size_t i) {
    std::lock_guard lock(mu);
    items[i].cancel();
    items[i].done = true;
    if (i == top) {
      while (top > 0 && items[top].done) --top;
    }
    items[top].cancel();
  };

  // With a collecting aggregator the top job runs on this thread, which would otherwise only
  // wait: any job that ends cancels the top one (exit_step), so the aggregator runs as soon as
  // a job has ended.
  const size_t on_workers = top_on_caller_ ? n - 1 : n;
  detail::Workers workers(on_workers);
  auto run = [&](size_t i) {
    core::Error err = workers.RunGuarded(items[i].job, items[i].ctx);
    collect(err);
    exit_step(i);
  };
  for (size_t i = 0; i < on_workers; ++i) {
    bool started = workers.Start([&run, i] { run(i); });
    if (!started) {
      // No aggregation then: stop what runs, let its hand-overs fail, and report the refusal.
      queue->Close();
      for (size_t j = i; j-- > 0;) {
        std::lock_guard lock(mu);
        items[j].cancel();
      }
      workers.Join();
      workers.RethrowEscaped();
      return workers.StartError();
    }
  }

  if (top_on_caller_) run(n - 1);

  core::Error result;
  try {
    result = aggregator_(*queue);
  } catch (...) {
    // Stop everything and let pending hand-overs fail; the fault goes on once all have ended.
    queue->Close();
    {
      std::lock_guard lock(mu);
      for (Item& item : items) item.cancel();
    }
    workers.Join();
    throw;
  }
  // An aggregator that stopped taking early must not leave a worker waiting to hand over.
  queue->Close();
  workers.Join();
  workers.RethrowEscaped();
  return result;
}

}  // namespace jobutil
