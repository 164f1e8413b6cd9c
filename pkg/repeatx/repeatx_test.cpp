/*
 * Tests the retry facility: chain results and stops, WithContext with a context ending before or
 * during an attempt, WithDelay's waits and budget on a fake clock, and back-off ranges.
 */
#include <gtest/gtest.h>

#include <thread>

#include "pkg/clocking/fake_clock.h"
#include "pkg/repeatx/context.h"
#include "pkg/repeatx/delay.h"
#include "pkg/repeatx/exponential_timeout.h"
#include "testing/error_matchers.h"

namespace repeatx {
namespace {

using namespace std::chrono_literals;
using core::Context;

const core::Error kFail1 = core::New("fail 1");
const core::Error kFail2 = core::New("fail 2");

TEST(Repeat, PassesChainResultsAndStops) {
  int calls = 0;
  core::Error got = Repeater().Repeat({[&](const core::Error&) {
                                         ++calls;
                                         // Two temporary failures, then none: StopOnSuccess stops
                                         // on the third pass with success.
                                         return calls < 3 ? Temporary(kFail1) : core::Error();
                                       },
                                       StopOnSuccess()});
  EXPECT_OK(got);
  EXPECT_EQ(calls, 3);

  calls = 0;
  got = Repeater().Repeat({[&](const core::Error&) {
                             ++calls;
                             return Temporary(kFail2);
                           },
                           LimitMaxTries(4)});
  EXPECT_EQ(got, kFail2);
  EXPECT_EQ(calls, 4);

  // A plain error ends at once; MarkTemporary turns it into a retry.
  calls = 0;
  got = Repeater().Repeat({[&](const core::Error&) {
    ++calls;
    return kFail1;
  }});
  EXPECT_EQ(got, kFail1);
  EXPECT_EQ(calls, 1);
  // StopFrom unwraps one hint level and takes a plain error as the cause, both giving kFail1.
  EXPECT_EQ(StopFrom(Temporary(kFail1)).Unwrap(), kFail1);
  EXPECT_EQ(StopFrom(kFail1).Unwrap(), kFail1);
  EXPECT_TRUE(IsStop(StopFrom(Stop(kFail1))));
}

TEST(RepeatWithContext, CancelledBeforeFirstAttemptNeverRuns) {
  auto [ctx, cancel] = core::WithCancel(Context::Background());
  // Cancelled before Repeat, so the wrapper stops at its first check with the context's error and
  // the operation never runs.
  cancel();
  bool ran = false;
  core::Error got = WithContext(ctx).Repeat({[&](const core::Error&) {
    ran = true;
    return core::Error();
  }});
  EXPECT_FALSE(ran);
  EXPECT_EQ(got, core::kCanceled);
}

TEST(RepeatWithContext, InterruptedRetryReportsLastRealFailure) {
  // Second attempt is cancelled mid-way and fails with an error wrapping the cancellation.
  auto [ctx, cancel] = core::WithCancel(Context::Background());
  int attempt = 0;
  core::Error got = WithContext(ctx).Repeat({[&](const core::Error&) -> core::Error {
    if (++attempt == 1) return Temporary(kFail1);
    cancel();
    return Temporary(core::Wrap(ctx.Err(), "failed to send"));
  }});
  // Pass two returns a temporary hint whose cause matches the cancellation; an earlier failure
  // exists, so the wrapper answers StopFrom of Temporary(kFail1), ending with kFail1.
  EXPECT_EQ(got, kFail1);
  EXPECT_EQ(attempt, 2);

  // Same with a plain error that matches the cancellation.
  auto [ctx2, cancel2] = core::WithCancel(Context::Background());
  attempt = 0;
  got = WithContext(ctx2).Repeat({[&](const core::Error&) -> core::Error {
                                    if (++attempt == 1) return Temporary(kFail1);
                                    cancel2();
                                    return core::Wrap(ctx2.Err(), "failed to send");
                                  },
                                  [](const core::Error& e) { return e; }});
  // The plain error matching the cancellation is replaced by Temporary(kFail1); the pass-through
  // step then finds the context ended and stops with kFail1.
  EXPECT_EQ(Cause(got), kFail1);
}

TEST(RepeatWithContext, FirstAttemptInterruptedReportsItsOwnError) {
  auto [ctx, cancel] = core::WithCancel(Context::Background());
  core::Error own;
  core::Error got = WithContext(ctx).Repeat({[&](const core::Error&) -> core::Error {
    cancel();
    own = core::Wrap(ctx.Err(), "failed to send");
    return Temporary(own);
  }});
  // No earlier failure exists, so the hint survives the attempt; the next pass finds the context
  // ended before running and stops with the hint's cause.
  EXPECT_EQ(got, own);
}

// Runs a repetition with a delay step on a fake clock in another thread while this thread
// moves time forward in small steps whenever a timer waits; the waits are the times between
// attempts.
struct DelayRun {
  // Gaps between attempt start times, plus the time from the last attempt to the end of the run.
  std::vector<clocking::Duration> waits;
  core::Error result;
};

DelayRun RunWithDelay(clocking::FakeClock& clock, std::vector<DelayOption> opts,
                      std::function<core::Error(int)> attempt) {
  DelayRun run;
  std::vector<clocking::Time> times;
  std::atomic<bool> done{false};
  std::thread t([&] {
    int n = 0;
    run.result = Repeater().Repeat({[&](const core::Error&) {
                                      times.push_back(clock.Now());
                                      return attempt(n++);
                                    },
                                    WithDelay(&clock, std::move(opts))});
    done = true;
  });
  while (!done) {
    // Time moves in 100 ms steps only while the clock has a pending timer, so attempts take no
    // fake time.
    if (clock.Pending() > 0) {
      clock.Advance(100ms);
    } else {
      std::this_thread::yield();
    }
  }
  t.join();
  for (size_t i = 1; i < times.size(); ++i) run.waits.push_back(times[i] - times[i - 1]);
  if (!times.empty()) run.waits.push_back(clock.Now() - times.back());
  return run;
}

TEST(WithDelay, DefaultWaitsOneSecondAndNeverStops) {
  clocking::FakeClock clock;
  // WithDelay returns each Temporary(kFail1) unchanged after a 1 s sleep, so Repeat goes on.
  auto run = RunWithDelay(clock, {},
                          [](int n) { return n < 5 ? Temporary(kFail1) : Stop(core::Error()); });
  // Five waits, then the stop at the sixth attempt (no wait after it).
  EXPECT_EQ(run.waits, (std::vector<clocking::Duration>{1s, 1s, 1s, 1s, 1s, 0s}));
  EXPECT_OK(run.result);
}

TEST(WithDelay, ErrorsBudgetShortensLastWaitAndEndsWithLastCause) {
  clocking::FakeClock clock;
  auto start = clock.Now();
  auto run = RunWithDelay(clock, {SetErrorsTimeBudget(5s), SetBackoff(FixedBackoff(2s))},
                          [](int) { return Temporary(kFail2); });
  // At 4 s only 1 s of the budget is left, not more than the 2 s back-off, so the wait is cut to 1
  // s and StopFrom ends with kFail2.
  EXPECT_EQ(run.waits, (std::vector<clocking::Duration>{2s, 2s, 1s}));
  EXPECT_EQ(run.result, kFail2);
  EXPECT_EQ(clock.Now() - start, 5s);
}

TEST(WithDelay, SuccessRestartsTheBudget) {
  clocking::FakeClock clock;
  // fail, fail, success, fail, fail, fail...: the success gives a full 5 s again.
  auto run = RunWithDelay(clock, {SetErrorsTimeBudget(5s), SetBackoff(FixedBackoff(2s))},
                          [](int n) { return n == 2 ? core::Error() : Temporary(kFail1); });
  // Without the restart the fourth attempt would have 1 s left; with it, 5 s from T+4 s.
  EXPECT_EQ(run.waits, (std::vector<clocking::Duration>{2s, 2s, 2s, 2s, 1s}));
  // Attempts run at 0, 2, 4, 6 and 8 s; at 8 s only 1 s of the budget restarted at 4 s remains, so
  // the last wait is 1 s.
  EXPECT_EQ(run.result, kFail1);
}

TEST(WithDelay, ContextEndDuringWait) {
  for (bool quiet : {false, true}) {
    clocking::FakeClock clock;
    auto [ctx, cancel] = core::WithCancel(Context::Background());
    core::Error result = core::New("unset");
    std::thread t([&] {
      std::vector<DelayOption> opts = {SetContext(ctx)};
      if (quiet) opts.push_back(SetStopQuietlyOnContext());
      result = Repeater().Repeat(
          {[](const core::Error&) { return Temporary(kFail1); }, WithDelay(&clock, opts)});
    });
    // Cancels only once the delay step's timer is waiting, so the context ends during the sleep.
    clock.BlockUntil(1);
    cancel();
    t.join();
    // Quiet returns Stop(none), which Repeat reports as success; otherwise the context's error
    // ends the repetition as a plain error.
    if (quiet) {
      EXPECT_OK(result);
    } else {
      EXPECT_EQ(result, core::kCanceled);
    }
    EXPECT_EQ(clock.Pending(), 0u);  // the step's timer was stopped
  }
}

TEST(ExponentialTimeoutBuilder, GrowsToCapWithinJitter) {
  ExponentialTimeoutBuilder b{900s, 1800s, 2, 0.1};
  for (int round = 0; round < 50; ++round) {
    auto gen = b.Result();
    auto first = gen();
    EXPECT_GE(first, 810s);
    EXPECT_LE(first, 990s);
    // After the first call the state doubles to the 1800 s cap and stays there, so later values
    // lie within 10% of 1800 s.
    for (int i = 0; i < 5; ++i) {
      auto v = gen();
      EXPECT_GE(v, 1620s);
      EXPECT_LE(v, 1980s);
    }
  }
  // A fresh generator starts again at min; no jitter gives exact values.
  auto exact = ExponentialTimeoutBuilder{1s, 5s, 2, 0}.Result();
  std::vector<clocking::Duration> got;
  for (int i = 0; i < 5; ++i) got.push_back(exact());
  EXPECT_EQ(got, (std::vector<clocking::Duration>{1s, 2s, 4s, 5s, 5s}));
}

TEST(Backoff, FullJitterStaysBelowCeiling) {
  auto gen = FullJitterBackoff(1s, 4s);
  std::vector<clocking::Duration> ceilings = {1s, 2s, 4s, 4s, 4s};
  for (auto c : ceilings) {
    auto v = gen();
    EXPECT_GE(v, 0s);
    // Each value is the current ceiling times a uniform draw in [0, 1), so strictly below it; the
    // ceiling doubles after each call up to the cap.
    EXPECT_LT(v, c);
  }
}

}  // namespace
}  // namespace repeatx
