/*
 * Tests for RunOne. The first tests cover how a pass's error, or an exception it throws, becomes
 * the step's status, reason and error, and which log lines are written. The rest use Gate, which
 * holds a pass open until the test releases it. A second caller of the same reconciler name has to
 * wait, a different name runs at once, and a waiting caller gives up when its context is
 * cancelled.
 */
#include "connector/internal/reconcile/run_one.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "connector/internal/reconcile/errors.h"
#include "connector/internal/reconcile/fakes_test.h"
#include "connector/internal/reconcile/record.h"
#include "pkg/ignoring/ignoring.h"
#include "pkg/logcore/context.h"
#include "pkg/syncx/event.h"
#include "testing/error_matchers.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"

namespace reconcile {
namespace {

using namespace std::chrono_literals;
using testing::CountResult;
using testing::FakeReconciler;

// Every case's pass returns a CountResult with healed 4 alongside its error, so the record must
// stay in the step whether the status is ok, skipped or failed.
TEST(RunOneTest, StatusFollowsTheErrorAndTheRecordIsKept) {
  struct Case {
    const char* label;
    core::Error err;
    StepStatus status;
    std::string reason;
    std::string error;
  };
  const core::Error other = core::New("failed to list registrations: down");
  const Case cases[] = {
      {"ok", {}, StepStatus::kOk, "", ""},
      {"not provisioned", kDomainNotProvisioned, StepStatus::kSkipped,
       "zarn velt domain has not been provisioned yet", ""},
      {"wrapped not provisioned", core::Wrap(kDomainNotProvisioned, "failed to load"),
       StepStatus::kSkipped, "failed to load: zarn velt domain has not been provisioned yet", ""},
      {"other error", other, StepStatus::kFailed, "", "failed to list registrations: down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeReconciler r("image-upload", [&](const core::Context&) -> Outcome {
      return {MakeResult(CountResult{4, {}}), c.err};
    });
    StepRun run = RunOne(core::Context::Background(), r);
    // run.error is the pass's own error, unchanged; the step texts are its text.
    EXPECT_EQ(run.error, c.err);
    EXPECT_EQ(run.step.name, "image-upload");
    EXPECT_EQ(run.step.status, c.status);
    EXPECT_EQ(run.step.reason, c.reason);
    EXPECT_EQ(run.step.error, c.error);
    ASSERT_NE(ResultAs<CountResult>(run.step.result), nullptr);
    EXPECT_EQ(ResultAs<CountResult>(run.step.result)->healed, 4);
  }
}

// The three cases throw a standard exception, a std::string and an int; only the int gives the
// generic "unknown panic" text.
TEST(RunOneTest, AFaultBecomesAFailedStep) {
  struct Case {
    const char* label;
    FakeReconciler::Pass pass;
    std::string want;
  };
  const Case cases[] = {
      {"exception", [](const core::Context&) -> Outcome { throw std::runtime_error("boom"); },
       "panic: boom"},
      {"thrown text", [](const core::Context&) -> Outcome { throw std::string("text"); },
       "panic: text"},
      {"anything", [](const core::Context&) -> Outcome { throw 42; }, "panic: unknown panic"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    tmtest::LogCapture logs;
    FakeReconciler r("x", c.pass);
    StepRun run = RunOne(logcore::WithLogger(core::Context::Background(), logs.logger()), r);
    EXPECT_EQ(run.step.status, StepStatus::kFailed);
    EXPECT_EQ(run.step.error, c.want);
    EXPECT_THAT(run.error, tmtest::ErrorTextIs(c.want));
    // There is no record, because each pass throws before it can return one.
    EXPECT_EQ(run.step.result, nullptr);
    // Only the start line is logged; a pass that throws never reaches the completion log.
    EXPECT_THAT(logs.Messages(), ::testing::ElementsAre("reconcile: running reconciler"));
  }
  // The guard was released: the next pass of the name runs at once.
  FakeReconciler after("x", [](const core::Context&) -> Outcome { return {}; });
  // This reuses the name "x". If a thrown pass had left the guard held, this call would wait on
  // the Background context, which never ends.
  EXPECT_EQ(RunOne(core::Context::Background(), after).step.status, StepStatus::kOk);
}

TEST(RunOneTest, LogsTheStartAndTheCompletion) {
  tmtest::LogCapture logs;
  FakeReconciler r("x", [](const core::Context&) -> Outcome { return {}; });
  ASSERT_OK(RunOne(logcore::WithLogger(core::Context::Background(), logs.logger()), r).error);
  EXPECT_THAT(logs.Messages(), ::testing::ElementsAre("reconcile: running reconciler",
                                                      "reconcile: reconciler completed"));
  // FieldJSON gives the field's JSON encoding, so the string name comes back with its quotes.
  EXPECT_EQ(tmtest::LogCapture::FieldJSON(*logs.Find("reconcile: reconciler completed"), "name"),
            "\"x\"");
}

// A pass that holds until the test lets it go, and counts how many passes run at once.
struct Gate {
  // entered is set once a pass is inside Run. release lets every waiting pass return.
  syncx::Event entered;
  syncx::Event release;
  // active counts the passes inside Run at this moment; most keeps the highest count seen.
  std::atomic<int> active{0};
  std::atomic<int> most{0};

  FakeReconciler::Pass Pass() {
    return [this](const core::Context& ctx) -> Outcome {
      int now = ++active;
      int seen = most.load();
      // Raises most to now unless another thread already stored a value at least as high. When the
      // swap fails, seen is reloaded and the loop tests again, so with most 1 and now 2 the loop
      // stores 2.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      entered.Set();
      // A pass whose caller gives up ends too, so a broken guard fails the test instead of
      // hanging it.
      ignoring::Drop(release.Wait(ctx), "the caller's end is what the test checks");
      // Decremented after the wait, so a pass counts as active for its whole time in Run.
      --active;
      return {};
    };
  }
};

TEST(RunOneTest, PassesOfOneReconcilerNeverOverlap) {
  Gate gate;
  FakeReconciler r("partner-access", gate.Pass());
  tmtest::LogCapture logs;
  auto ctx = logcore::WithLogger(core::Context::Background(), logs.logger());

  StepRun first, second;
  std::thread a([&] { first = RunOne(ctx, r); });
  // Waits until the first pass holds the guard, so the second caller is sure to find the name
  // taken.
  ASSERT_OK(gate.entered.Wait(core::Context::Background()));
  std::thread b([&] { second = RunOne(ctx, r); });
  // The waiting log line is the only sign that the second caller has reached the blocking Lock;
  // the test allows it up to 5s.
  EXPECT_TRUE(tmtest::Eventually(
      [&] {
        return logs.Find("reconcile: reconciler already running; waiting for it").has_value();
      },
      5s));
  EXPECT_EQ(r.calls(), 1);  // the second caller waits outside Run

  // After it takes the guard, the second pass also waits on release. It can finish only because
  // the event stays set once set.
  gate.release.Set();
  a.join();
  b.join();
  EXPECT_EQ(r.calls(), 2);
  // A maximum of 1 shows that the two passes were never inside Run at the same time.
  EXPECT_EQ(gate.most.load(), 1);
  EXPECT_EQ(first.step.status, StepStatus::kOk);
  EXPECT_EQ(second.step.status, StepStatus::kOk);
}

// If a different name had to wait, the RunOne call below would block, because the gate is released
// only after it.
TEST(RunOneTest, OtherReconcilersDoNotWait) {
  Gate gate;
  FakeReconciler held("global-idp", gate.Pass());
  StepRun first;
  std::thread a([&] { first = RunOne(core::Context::Background(), held); });
  ASSERT_OK(gate.entered.Wait(core::Context::Background()));

  FakeReconciler other("admin-panel-url", [](const core::Context&) -> Outcome { return {}; });
  EXPECT_EQ(RunOne(core::Context::Background(), other).step.status, StepStatus::kOk);

  gate.release.Set();
  a.join();
}

TEST(RunOneTest, AWaitingCallerGivesUpWhenItsContextEnds) {
  Gate gate;
  FakeReconciler r("partner-access", gate.Pass());
  tmtest::LogCapture logs;
  StepRun first;
  std::thread a([&] { first = RunOne(core::Context::Background(), r); });
  ASSERT_OK(gate.entered.Wait(core::Context::Background()));

  // Only the second caller gets the cancellable context; the first keeps Background, so cancel
  // cannot end the running pass.
  auto [ctx, cancel] =
      core::WithCancel(logcore::WithLogger(core::Context::Background(), logs.logger()));
  StepRun second;
  // The init-capture copies ctx into the thread's lambda.
  std::thread b([&, ctx = ctx] { second = RunOne(ctx, r); });
  EXPECT_TRUE(tmtest::Eventually(
      [&] {
        return logs.Find("reconcile: reconciler already running; waiting for it").has_value();
      },
      5s));
  cancel();
  b.join();  // returns while the first pass still runs
  // The error is exactly kCanceled, with no wrapping, and Run is never reached.
  EXPECT_THAT(second.error, tmtest::ErrorIsExactly(core::kCanceled));
  EXPECT_EQ(second.step.status, StepStatus::kFailed);
  EXPECT_EQ(second.step.error, "context canceled");
  EXPECT_EQ(r.calls(), 1);

  gate.release.Set();
  a.join();
  EXPECT_EQ(first.step.status, StepStatus::kOk);
}

}  // namespace
}  // namespace reconcile
