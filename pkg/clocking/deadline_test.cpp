#include "pkg/clocking/deadline.h"

#include <gtest/gtest.h>

#include <memory>

#include "pkg/clocking/fake_clock.h"

namespace clocking {
namespace {

using namespace std::chrono_literals;

TEST(Deadline, DeadlineOnFakeClock) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(core::Context::Background(), 10s, &clock);
  ASSERT_TRUE(ctx.Deadline());
  EXPECT_EQ(*ctx.Deadline(), clock.Now() + 10s);
  auto [child, cancel_child] = core::WithCancel(ctx);
  EXPECT_EQ(child.Deadline(), ctx.Deadline());

  clock.Advance(9s);
  EXPECT_FALSE(ctx.Done().Fired());
  clock.Advance(1s);
  EXPECT_TRUE(ctx.Done().Fired());
  EXPECT_EQ(ctx.Err(), core::kDeadlineExceeded);
  EXPECT_EQ(child.Err(), core::kDeadlineExceeded);
  EXPECT_EQ(ctx.Err().text(), "context deadline exceeded");
  cancel();
  EXPECT_EQ(ctx.Err(), core::kDeadlineExceeded);
  cancel_child();
}

TEST(Deadline, DeadlineCasesOnFakeClock) {
  FakeClock clock;
  // Already past: ends at once, no timer.
  auto [past, c1] = WithDeadline(core::Context::Background(), clock.Now() - 1s, &clock);
  EXPECT_EQ(past.Err(), core::kDeadlineExceeded);
  // A later deadline than the parent's keeps the parent's.
  auto [outer, c2] = WithTimeout(core::Context::Background(), 5s, &clock);
  auto [inner, c3] = WithTimeout(outer, 50s, &clock);
  EXPECT_EQ(inner.Deadline(), outer.Deadline());
  // Cancel before the deadline stops the timer and keeps "context canceled".
  auto [early, c4] = WithTimeout(core::Context::Background(), 5s, &clock);
  size_t pending = clock.Pending();
  c4();
  EXPECT_EQ(clock.Pending(), pending - 1);
  clock.Advance(10s);
  EXPECT_EQ(early.Err(), core::kCanceled);
  EXPECT_EQ(inner.Err(), core::kDeadlineExceeded);
  c1();
  c2();
  c3();
}

TEST(Deadline, RealClockDeadlineFires) {
  auto [ctx, cancel] = WithTimeout(core::Context::Background(), 1ms);
  EXPECT_TRUE(ctx.Done().WaitFor(5s));
  EXPECT_EQ(ctx.Err(), core::kDeadlineExceeded);
  cancel();
}

// A pending deadline timer does not keep alive a context that nobody holds any more.
TEST(Deadline, APendingTimerHoldsNoContext) {
  FakeClock clock;
  std::weak_ptr<const core::ContextNode> node;
  {
    auto [ctx, cancel] = WithTimeout(core::Context::Background(), 10s, &clock);
    node = ctx.node();
  }
  EXPECT_TRUE(node.expired());
  clock.Advance(10s);  // the timer fires on nothing
}

}  // namespace
}  // namespace clocking
