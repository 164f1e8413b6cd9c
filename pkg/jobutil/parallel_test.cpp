/*
 * Tests the parallel group: each cancellation policy's effect on the other jobs when one exits,
 * the empty group, a refused worker thread, the default result (the first error in exit order),
 * and a job's fault reaching the caller only after every worker is joined.
 */
#include "pkg/jobutil/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "pkg/syncx/thread.h"
#include "testing/error_matchers.h"
#include "testing/threads.h"

namespace jobutil {
namespace {

// Delegates to a policy and fires `handled` once the policy has handled the first exit, so a
// test can look at the other jobs exactly after the policy had its say.
class ObservedPolicy final : public CancellationPolicy {
 public:
  explicit ObservedPolicy(CancellationPolicyPtr inner) : inner_(std::move(inner)) {}
  PolicyContext NewContext(const core::Context& ctx) const override {
    PolicyContext pc = inner_->NewContext(ctx);
    // The inner handler runs first, so by the time handled fires, any cancellation the policy
    // chose is already in effect for the other jobs.
    pc.on_exit = [on_exit = pc.on_exit, handled = handled](const core::Error& err) {
      on_exit(err);
      handled.Fire();
    };
    return pc;
  }
  core::Signal handled;

 private:
  CancellationPolicyPtr inner_;
};

TEST(Parallel, CancellationPolicies) {
  const core::Error e = core::New("first job failed");
  struct Case {
    std::string name;
    CancellationPolicyPtr policy;
    core::Error first_result;
    bool others_cancelled;
    core::Error others_err;  // checked with Is when cancelled
  };
  // Under CancellationOnAnyExit a clean exit cancels the others with kCanceled or with the
  // supplied function's error, and an error exit cancels them with that error; in the third case e
  // wins over the function's x.
  const std::vector<Case> cases = {
      {"any exit, clean", CancellationOnAnyExit(), {}, true, core::kCanceled},
      {"any exit, error", CancellationOnAnyExit(), e, true, e},
      {"any exit, own clean error", CancellationOnAnyExit([] { return core::New("x"); }), e, true,
       e},
      {"no cancellation, clean", NoCancellation(), {}, false, {}},
      {"no cancellation, error", NoCancellation(), e, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto policy = std::make_shared<ObservedPolicy>(c.policy);
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    std::atomic<bool> cancelled_seen = false;
    core::Error seen_err;
    // first exits at once; other waits for the policy to handle that exit, then records whether
    // its own context had already ended and with which error.
    Job first = [&](const core::Context&) { return c.first_result; };
    Job other = [&](const core::Context& job_ctx) {
      policy->handled.Wait();
      cancelled_seen = job_ctx.Done().Fired();
      seen_err = job_ctx.Err();
      if (!cancelled_seen) cancel();  // only the caller's end stops it now
      job_ctx.Done().Wait();
      return core::Error();
    };
    core::Error err = Parallel({first, other}).WithCancellationPolicy(policy).Run(ctx);
    cancel();
    EXPECT_EQ(cancelled_seen, c.others_cancelled);
    if (c.others_cancelled) {
      EXPECT_TRUE(core::Is(seen_err, c.others_err)) << seen_err.text();
    }
    EXPECT_EQ(err, c.first_result);
  }
}

TEST(Parallel, CleanExitErrorDecidesWhenTheFirstJobSucceeds) {
  const core::Error stop = core::New("server stopped");
  core::Error seen;
  Job first = [](const core::Context&) { return core::Error(); };
  Job other = [&](const core::Context& ctx) {
    ctx.Done().Wait();
    seen = ctx.Err();
    return core::Error();
  };
  EXPECT_FALSE(Parallel({first, other})
                   .WithCancellationPolicy(CancellationOnAnyExit([&] { return stop; }))
                   .Run({}));
  EXPECT_EQ(seen, stop);
}

// An empty group closes its queue before anything runs, so the aggregator finds nothing and Run
// returns a clean error at once, whichever policy is set.
TEST(Parallel, EmptyGroupReturnsAtOnce) {
  EXPECT_OK(Parallel({}).Run(core::Context::Background()));
  EXPECT_FALSE(Parallel({})
                   .WithCancellationPolicy(CancellationOnAnyExit())
                   .Run(core::Context::Background()));
}

// At the thread limit a group whose workers cannot all start runs none of its jobs to their
// end and says why: the refusal, which callers tell apart from a job's own failure.
TEST(Parallel, AWorkerRefusedAThreadEndsTheGroupWithTheRefusal) {
  std::atomic<int> ran{0};
  Job job = [&](const core::Context&) {
    ++ran;
    return core::Error();
  };
  syncx::ThreadLimit limit(syncx::RunningThreads() + 1);
  // With room for just one more thread, the three workers cannot all start; the group then reports
  // the start error rather than any job's result.
  core::Error err = Parallel({job, job, job}).Run(core::Context::Background());
  EXPECT_THAT(err, tmtest::ErrorIs(syncx::kThreadUnavailable));
  EXPECT_THAT(err, tmtest::ErrorHasText("failed to start job worker: failed to start thread: "
                                        "Resource temporarily unavailable"));
  // A worker that did start may still run its job before the refusal cancels it, so at most one
  // run is counted.
  EXPECT_LE(ran.load(), 1);
}

TEST(Parallel, ResultIsTheFirstErrorInOrderOfExit) {
  const core::Error late = core::New("late");
  const core::Error early = core::New("early");
  core::Signal early_returned;
  // a waits until the aggregator has collected one result, so b's error is always taken first and
  // wins, although a is listed first.
  Job a = [&](const core::Context&) {
    early_returned.Wait();
    return late;
  };
  Job b = [&](const core::Context&) { return early; };
  // The early job's hand-over completes before the late job is let go.
  errh::ConcurrentAggregator agg = [&](errh::ErrorQueue& q) {
    errh::Collection c = errh::First(errh::Ignore)();
    for (auto next = q.Pop({}); next.ok(); next = q.Pop({})) {
      c.collect(next->err);
      early_returned.Fire();
    }
    return c.result();
  };
  EXPECT_EQ(Parallel({a, b}).WithErrorAggregator(agg).Run({}), early);
}

TEST(Parallel, WorkersAreJoinedAndEscapedFaultsReachTheCaller) {
  const int before = tmtest::ThreadCount();
  std::atomic<bool> other_returned = false;
  Job faults = [](const core::Context&) -> core::Error { throw std::runtime_error("boom"); };
  Job waits = [&](const core::Context& ctx) {
    ctx.Done().Wait();
    other_returned = true;
    return core::Error();
  };
  auto group = Parallel({faults, waits}).WithCancellationPolicy(CancellationOnAnyExit());
  // The test expects faults' exit to cancel waits under this policy; Run joins both workers before
  // rethrowing, so waits has returned and the thread count is back to where it was.
  EXPECT_THROW((void)group.Run(core::Context::Background()), std::runtime_error);
  EXPECT_TRUE(other_returned);
  EXPECT_EQ(tmtest::ThreadCount(), before);
}

}  // namespace
}  // namespace jobutil
