#include "connector/internal/unit/ctrlapiunit/controller/partner_access_worker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "connector/internal/events/events.h"
#include "connector/internal/reconcile/errors.h"
#include "connector/internal/reconcile/fakes_test.h"
#include "connector/internal/reconcile/record.h"
#include "pkg/clocking/fake_clock.h"
#include "pkg/ignoring/ignoring.h"
#include "pkg/syncx/event.h"
#include "pkg/syncx/thread.h"
#include "testing/error_matchers.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"

namespace controller {
namespace {

using namespace std::chrono_literals;
using reconcile::Outcome;
using reconcile::testing::CountResult;
using reconcile::testing::FakeReconciler;

Outcome Incomplete() { return {reconcile::MakeResult(CountResult{0, {{"r-1", "busy"}}}), {}}; }

class PartnerAccessWorkerTest : public ::testing::Test {
 protected:
  // Starts the worker over a registry holding a "partner-access" reconciler that runs `pass`
  // and records the fake time of each run.
  void Start(FakeReconciler::Pass pass) {
    reconciler_ = std::make_shared<FakeReconciler>(
        "partner-access", [this, pass = std::move(pass)](const core::Context& ctx) {
          {
            std::lock_guard lock(mu_);
            run_times_.push_back(clock_.Now());
          }
          return pass(ctx);
        });
    auto worker = PartnerAccessWorker::Start(*bus_, Registry(), &clock_,
                                             core::Context::Background(), logs_.logger());
    ASSERT_OK(worker);
    worker_ = std::move(*worker);
  }
  // A registry holding the reconciler of the last Start (or none yet).
  std::shared_ptr<reconcile::Registry> Registry() const {
    auto registry = std::make_shared<reconcile::Registry>();
    if (reconciler_) registry->Register(reconciler_);
    return registry;
  }
  template <class E>
  void Publish(E event) {
    EXPECT_OK(bus_->Publish(core::Context::Background(), std::move(event)));
  }
  int Calls() const { return reconciler_->calls(); }
  std::vector<clocking::Time> RunTimes() {
    std::lock_guard lock(mu_);
    return run_times_;
  }
  std::vector<std::string> Warnings() const {
    std::vector<std::string> out;
    for (const auto& r : logs_.Records()) {
      if (r.level == logcore::Level::kWarn) out.push_back(r.message);
    }
    return out;
  }

  clocking::FakeClock clock_;
  tmtest::LogCapture logs_;
  std::shared_ptr<eventbus::Bus> bus_ = eventbus::New();
  std::mutex mu_;
  std::vector<clocking::Time> run_times_;
  std::shared_ptr<FakeReconciler> reconciler_;
  // Last: it goes first, so its thread ends before what the passes use.
  std::unique_ptr<PartnerAccessWorker> worker_;
};

TEST_F(PartnerAccessWorkerTest, ABurstOfEventsDuringACycleGivesExactlyOneMoreCycle) {
  syncx::Event first_entered, release_first;
  Start([&](const core::Context& ctx) -> Outcome {
    if (Calls() == 1) {
      first_entered.Set();
      // The worker's context ends the wait when a failed check closes the worker early.
      ignoring::Drop(release_first.Wait(ctx), "the test checks the cycles, not this wait");
    }
    return {};
  });

  Publish(events::EventTenantProvisioned());
  ASSERT_OK(first_entered.Wait(core::Context::Background()));
  for (int i = 0; i < 5; ++i) {
    Publish(events::EventTenantProvisioned());
    Publish(events::EventTenantDeprovisioned());
  }
  release_first.Set();

  ASSERT_TRUE(tmtest::Eventually([&] { return Calls() == 2; }, 5s));
  EXPECT_FALSE(tmtest::Eventually([&] { return Calls() > 2; }, 200ms));
  worker_->Close();
  EXPECT_EQ(Calls(), 2);
  EXPECT_THAT(Warnings(), ::testing::IsEmpty());
}

TEST_F(PartnerAccessWorkerTest, AnIncompletePassRunsFourTimesFiveSecondsApart) {
  Start([](const core::Context&) { return Incomplete(); });

  Publish(events::EventTenantDeprovisioned());
  for (int retry = 1; retry <= 3; ++retry) {
    clock_.BlockUntil(1);  // asleep before the retry
    EXPECT_EQ(Calls(), retry);
    clock_.Advance(5s);
  }
  ASSERT_TRUE(tmtest::Eventually(
      [&] {
        return logs_
            .Find(
                "partner access reconcile still incomplete after retries, will retry on next "
                "event")
            .has_value();
      },
      5s));
  EXPECT_EQ(Calls(), 4);
  EXPECT_EQ(clock_.Pending(), 0u);
  auto times = RunTimes();
  ASSERT_EQ(times.size(), 4u);
  for (size_t i = 1; i < times.size(); ++i) EXPECT_EQ(times[i] - times[i - 1], 5s);

  std::vector<std::string> attempts;
  for (const auto& r : logs_.Records()) {
    if (r.message != "partner access reconcile incomplete, retrying") continue;
    attempts.push_back(*tmtest::LogCapture::FieldJSON(r, "attempt") + "/" +
                       *tmtest::LogCapture::FieldJSON(r, "max") + " " +
                       *tmtest::LogCapture::FieldJSON(r, "reconciler"));
  }
  EXPECT_THAT(attempts, ::testing::ElementsAre("1/3 \"partner-access\"", "2/3 \"partner-access\"",
                                               "3/3 \"partner-access\""));

  // The next event starts a new cycle.
  Publish(events::EventTenantProvisioned());
  clock_.BlockUntil(1);
  EXPECT_EQ(Calls(), 5);
}

TEST_F(PartnerAccessWorkerTest, FailedOrSkippedPassesWaitForTheNextEvent) {
  struct Case {
    const char* label;
    core::Error err;
    std::vector<std::string> warnings;
  };
  const core::Error down = core::New("failed to list registrations: down");
  const Case cases[] = {
      {"failed", down, {"partner access reconcile failed", "partner access reconcile failed"}},
      {"domain not provisioned", reconcile::kDomainNotProvisioned, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    logs_.Clear();
    Start([&](const core::Context&) -> Outcome {
      return {reconcile::MakeResult(CountResult{0, {{"r-1", "x"}}}), c.err};
    });
    Publish(events::EventTenantProvisioned());
    ASSERT_TRUE(tmtest::Eventually([&] { return Calls() == 1; }, 5s));
    // A retry would sleep on the fake clock, which does not move here: the second event's
    // cycle runs only when the first ended without one.
    Publish(events::EventTenantProvisioned());
    ASSERT_TRUE(tmtest::Eventually([&] { return Calls() == 2; }, 5s));
    worker_->Close();
    EXPECT_EQ(clock_.Pending(), 0u);
    EXPECT_EQ(Warnings(), c.warnings);
    if (!c.warnings.empty()) {
      auto warning = logs_.Find("partner access reconcile failed");
      EXPECT_EQ(tmtest::LogCapture::FieldJSON(*warning, "error"),
                "\"failed to list registrations: down\"");
      EXPECT_EQ(tmtest::LogCapture::FieldJSON(*warning, "reconciler"), "\"partner-access\"");
    }
  }
}

TEST_F(PartnerAccessWorkerTest, ThePassesLogThroughTheOwnersLogger) {
  Start([](const core::Context&) -> Outcome { return {}; });
  Publish(events::EventTenantProvisioned());
  ASSERT_TRUE(tmtest::Eventually(
      [&] { return logs_.Find("reconcile: reconciler completed").has_value(); }, 5s));
}

TEST_F(PartnerAccessWorkerTest, CloseEndsTheRetryWaitAndUndoesTheSubscriptions) {
  Start([](const core::Context&) { return Incomplete(); });
  Publish(events::EventTenantProvisioned());
  clock_.BlockUntil(1);  // waiting 5 s before the first retry

  worker_->Close();  // returns without the clock moving: the wait ended, the thread joined
  EXPECT_EQ(Calls(), 1);
  EXPECT_EQ(clock_.Pending(), 0u);
  Publish(events::EventTenantProvisioned());
  clock_.Advance(1min);
  EXPECT_EQ(Calls(), 1);
  worker_->Close();  // again: nothing
}

TEST_F(PartnerAccessWorkerTest, CloseWhileWaitingForAnEventAndWhenTheOwnerEnds) {
  Start([](const core::Context&) -> Outcome { return {}; });
  worker_->Close();
  EXPECT_EQ(Calls(), 0);

  // The owner's context ending stops the worker as well; Close then only joins.
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  auto worker = PartnerAccessWorker::Start(*bus_, Registry(), &clock_, ctx, logs_.logger());
  ASSERT_OK(worker);
  cancel();
  (*worker)->Close();
  Publish(events::EventTenantProvisioned());
  EXPECT_EQ(Calls(), 0);
}

// A process at its thread limit refuses the worker's thread: the start says so instead of
// throwing, and the events it had subscribed to reach nothing any more.
TEST_F(PartnerAccessWorkerTest, AThreadRefusedAtTheLimitIsTheStartsError) {
  Start([](const core::Context&) -> Outcome { return {}; });
  worker_->Close();
  core::Result<std::unique_ptr<PartnerAccessWorker>> refused = core::New("not started");
  {
    syncx::ThreadLimit limit(syncx::RunningThreads());
    refused = PartnerAccessWorker::Start(*bus_, Registry(), &clock_, core::Context::Background(),
                                         logs_.logger());
  }
  EXPECT_THAT(refused, tmtest::ErrorIs(syncx::kThreadUnavailable));
  EXPECT_THAT(refused, tmtest::ErrorHasText("failed to start partner access worker: failed to "
                                            "start thread: "));
  Publish(events::EventTenantProvisioned());
  Publish(events::EventTenantDeprovisioned());
  EXPECT_EQ(Calls(), 0);
  // Once a thread is free again, a new start runs the passes.
  Start([](const core::Context&) -> Outcome { return {}; });
  Publish(events::EventTenantProvisioned());
  EXPECT_TRUE(tmtest::Eventually([&] { return Calls() == 1; }, 10s));
}

}  // namespace
}  // namespace controller
