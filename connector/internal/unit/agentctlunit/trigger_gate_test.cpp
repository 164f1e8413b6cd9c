#include "connector/internal/unit/agentctlunit/trigger_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testing/eventually.h"

namespace agentctlunit {
namespace {

using namespace std::chrono_literals;

class TriggerGateTest : public ::testing::Test {
 protected:
  // Signals in a thread of its own; `done` is set when Signal returned.
  std::thread Publish(const core::Context& ctx, std::atomic<bool>& done) {
    return std::thread([this, ctx, &done] {
      gate_.Signal(ctx);
      done = true;
    });
  }

  std::shared_ptr<jobx::TriggerQueue> trigger_ = std::make_shared<jobx::TriggerQueue>(1);
  triggerGate gate_{trigger_};
};

TEST_F(TriggerGateTest, BeforeTheLoopRunsAFullQueueDoesNotHoldThePublisher) {
  gate_.Signal(core::Context::Background());
  gate_.Signal(core::Context::Background());  // returns: the loop's first reconcile comes
  EXPECT_EQ(trigger_->Size(), 1u);
}

TEST_F(TriggerGateTest, WhileTheLoopRunsAPublisherWaitsUntilTheSignalIsTaken) {
  gate_.LoopStarted();
  gate_.Signal(core::Context::Background());
  std::atomic<bool> done{false};
  std::thread publisher = Publish(core::Context::Background(), done);
  EXPECT_FALSE(tmtest::Eventually([&] { return done.load(); }, 50ms))
      << "the second event waits for its own reconcile";
  ASSERT_TRUE(trigger_->TryPop());
  EXPECT_TRUE(tmtest::Eventually([&] { return done.load(); }, 5s));
  publisher.join();
  EXPECT_EQ(trigger_->Size(), 1u) << "the second event's signal is queued";
}

TEST_F(TriggerGateTest, AWaitingPublisherGoesOnWhenItsContextEndsOrTheLoopReturns) {
  gate_.LoopStarted();
  gate_.Signal(core::Context::Background());

  core::WithCancelResult publisher_ctx = core::WithCancel(core::Context::Background());
  std::atomic<bool> first{false};
  std::thread a = Publish(publisher_ctx.ctx, first);
  std::atomic<bool> second{false};
  std::thread b = Publish(core::Context::Background(), second);
  EXPECT_FALSE(tmtest::Eventually([&] { return first || second; }, 50ms));

  publisher_ctx.cancel();
  EXPECT_TRUE(tmtest::Eventually([&] { return first.load(); }, 5s));
  EXPECT_FALSE(second);

  // The loop returned without taking the signal: nobody will, and nobody waits for it.
  gate_.LoopEnded();
  EXPECT_TRUE(tmtest::Eventually([&] { return second.load(); }, 5s));
  if (!second) (void)trigger_->TryPop();  // lets a held publisher go, so the test ends
  a.join();
  b.join();
  gate_.Signal(core::Context::Background());  // after the loop: returns at once
  EXPECT_EQ(trigger_->Size(), 1u);
}

}  // namespace
}  // namespace agentctlunit
