/*
 * Tests restartBackoff and withRestartBackoff on a fake clock with a trigger queue of one slot.
 * WaitAfterFailure fails a key, steps the clock one second at a time and pops the queue, measuring
 * each wait in whole seconds. It checks Ready before and after the trigger. The cases cover
 * doubling per key, the reset after a long run, ReleaseAll, Retain, Stop, a full queue, and what
 * the wrapped factory counts as a failure.
 */
#include "connector/internal/unit/agentctlunit/restart_backoff.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "connector/internal/unit/agentctlunit/unit_id.h"
#include "pkg/clocking/fake_clock.h"
#include "pkg/logcore/context.h"
#include "testing/error_matchers.h"
#include "testing/log_capture.h"

namespace agentctlunit {
namespace {

using namespace std::chrono_literals;

// clock_ and trigger_ are declared before backoff_, which is built from them.
class RestartBackoffTest : public ::testing::Test {
 protected:
  // True when a trigger signal was queued (and takes it).
  bool Triggered() { return trigger_->TryPop().has_value(); }

  // Fails `key` and returns the wait after which its trigger came (capped at 10 min).
  clocking::Duration WaitAfterFailure(const std::string& key) {
    // The loop ends at 10 minutes if no trigger comes, returning 600 s. Steps of 1 s suffice
    // because every wait is a whole number of seconds.
    backoff_->Failed(ctx_, key);
    EXPECT_FALSE(backoff_->Ready(key));
    clocking::Duration waited{0};
    while (waited < 10min) {
      clock_.Advance(1s);
      waited += 1s;
      if (Triggered()) {
        EXPECT_TRUE(backoff_->Ready(key));
        return waited;
      }
      EXPECT_FALSE(backoff_->Ready(key)) << "after " << waited.count();
    }
    return waited;
  }

  clocking::FakeClock clock_;
  std::shared_ptr<jobx::TriggerQueue> trigger_ = std::make_shared<jobx::TriggerQueue>(1);
  std::shared_ptr<restartBackoff> backoff_ = std::make_shared<restartBackoff>(&clock_, trigger_);
  tmtest::LogCapture logs_;
  core::Context ctx_ = logcore::WithLogger(core::Context::Background(), logs_.logger());
};

// Started is never called, so nothing resets. Waits double 1, 2, ..., 256 s; the next doubling,
// 512 s, is capped at 300 s and stays there.
TEST_F(RestartBackoffTest, WaitsDoubleFromOneSecondToFiveMinutesPerKey) {
  std::vector<clocking::Duration> got;
  for (int i = 0; i < 11; ++i) got.push_back(WaitAfterFailure("a"));
  const std::vector<clocking::Duration> want = {1s,  2s,   4s,   8s,   16s, 32s,
                                                64s, 128s, 256s, 300s, 300s};
  EXPECT_EQ(got, want);
  // Another key has a back-off of its own.
  EXPECT_EQ(WaitAfterFailure("b"), 1s);
  // The log record's unit-id comes from UnitID of the failed key.
  auto rec = logs_.Find("restart scheduled", "agent");
  ASSERT_TRUE(rec);
  EXPECT_EQ(tmtest::LogCapture::FieldJSON(*rec, "unit-id"), "\"" + UnitID("a") + "\"");
}

// 1 s, then next is 2 s. A 10 s run is under kMaxDelay, so the wait is 2 s and next becomes 4 s. A
// 5 min run reaches kMaxDelay, so next resets to 1 s.
TEST_F(RestartBackoffTest, UnitThatRanLongerThanTheLongestWaitStartsOverFromOneSecond) {
  EXPECT_EQ(WaitAfterFailure("k"), 1s);
  backoff_->Started("k");
  clock_.Advance(10s);
  EXPECT_EQ(WaitAfterFailure("k"), 2s) << "a short run does not reset the back-off";
  backoff_->Started("k");
  clock_.Advance(5min);
  EXPECT_EQ(WaitAfterFailure("k"), 1s);
}

// ReleaseAll clears waiting but keeps the timer. When it fires, waitOver finds the key not waiting
// and pushes nothing.
TEST_F(RestartBackoffTest, RegistrationChangeReleasesWaitingKeysAndTheirTimerStaysQuiet) {
  backoff_->Failed(ctx_, "k");
  backoff_->ReleaseAll();
  EXPECT_TRUE(backoff_->Ready("k"));
  backoff_->Started("k");
  clock_.Advance(1s);
  EXPECT_FALSE(Triggered()) << "a key that is no longer waiting needs no trigger";
}

// Retain erases "gone" and its timer, and a key without an entry is Ready. After Stop, Failed
// returns before creating a timer, so none is pending.
TEST_F(RestartBackoffTest, ForgottenAndStoppedKeysTriggerNothing) {
  backoff_->Failed(ctx_, "gone");
  backoff_->Failed(ctx_, "kept");
  backoff_->Retain({"kept"});
  EXPECT_TRUE(backoff_->Ready("gone"));
  clock_.Advance(1s);
  EXPECT_TRUE(Triggered());
  EXPECT_FALSE(Triggered());

  backoff_->Failed(ctx_, "kept");
  backoff_->Stop();
  clock_.Advance(10min);
  EXPECT_FALSE(Triggered());
  backoff_->Failed(ctx_, "kept");
  EXPECT_EQ(clock_.Pending(), 0u) << "no wait starts once stopped";
}

// waitOver clears waiting before its TryPush fails on the full queue. The key is Ready, and the
// earlier signal is the one popped.
TEST_F(RestartBackoffTest, TriggerThatFindsTheQueueFullDoesNotWait) {
  ASSERT_TRUE(trigger_->TryPush({}));
  backoff_->Failed(ctx_, "k");
  clock_.Advance(1s);  // returns: the timer callback does not block on the full queue
  EXPECT_TRUE(Triggered());
  EXPECT_TRUE(backoff_->Ready("k"));
}

// What counts as a failure of a unit: a failed or faulting creation, and a job that ended
// while its context still ran; a job ended by its context does not count.
TEST_F(RestartBackoffTest, WrappedFactoryReportsFailuresAndStarts) {
  // A fresh back-off per case keeps each case's Ready result its own.
  struct Case {
    std::string name;
    jobx::JobFactory factory;
    bool cancel_first;
    bool want_failure;
  };
  // The job returns err at once while its context still runs, so it ends by itself even with no
  // error.
  auto job_factory = [](core::Error err) {
    return jobx::ToFactory([err](const core::Context&) { return err; });
  };
  const std::vector<Case> cases = {
      {"creation fails", jobx::JobFactory([](const core::Context&) -> core::Result<jobx::Created> {
         return core::New("no token source");
       }),
       false, true},
      {"creation faults", jobx::JobFactory([](const core::Context&) -> core::Result<jobx::Created> {
         // The recovery added by withRestartBackoff turns this throw into an error whose text
         // includes "panic: boom".
         throw std::runtime_error("boom");
       }),
       false, true},
      {"job fails", job_factory(core::New("layer failed")), false, true},
      {"job ends without error", job_factory({}), false, true},
      {"job stopped by its context", jobx::ToFactory([](const core::Context& ctx) {
         // This job returns only once its context is cancelled.
         ctx.Done().Wait();
         return ctx.Err();
       }),
       true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto backoff = std::make_shared<restartBackoff>(&clock_, trigger_);
    jobx::JobFactory f = withRestartBackoff(backoff, "k", c.factory);
    core::Result<jobx::Created> created = f(ctx_);
    if (created.ok()) {
      EXPECT_TRUE(backoff->Ready("k"));
      // The job's Mark reads Done as the job returns. A context cancelled first marks the job as
      // stopped by its context, so the closer calls no Failed.
      core::WithCancelResult job_ctx = core::WithCancel(ctx_);
      if (c.cancel_first) job_ctx.cancel();
      (void)created->job(job_ctx.ctx);  // its result is the loop's concern
      job_ctx.cancel();
      // Failed for an ended job comes only from the closer, so the key is still Ready here.
      EXPECT_TRUE(backoff->Ready("k")) << "counted when the loop closes the unit";
      EXPECT_OK(created->closer());
    } else if (c.name == "creation faults") {
      EXPECT_THAT(created.error(), tmtest::ErrorHasText("panic: boom"));
    }
    // After the closer, a failure shows as the key waiting.
    EXPECT_EQ(!backoff->Ready("k"), c.want_failure);
  }
}

}  // namespace
}  // namespace agentctlunit
