#include "testing/clock_driver.h"

#include <gtest/gtest.h>

#include <thread>

#include "pkg/clocking/deadline.h"
#include "pkg/core/context.h"
#include "testing/error_matchers.h"

namespace tmtest {
namespace {

using namespace std::chrono_literals;

TEST(AdvanceUntilDone, LetsEveryWaitElapseAndReturnsWhenTheCallDoes) {
  struct Case {
    std::string name;
    int sleeps;
    clocking::Duration each;
    clocking::Duration step;
    // Fake time that has passed at the end. A step fires the due timers one after the other,
    // so a wait that the woken call starts while that step is still running can end within
    // the same step: several short waits take from one step to one step each.
    clocking::Duration least_elapsed;
    clocking::Duration most_elapsed;
  };
  const std::vector<Case> cases = {
      {"no wait at all", 0, 0s, 1h, 0s, 0s},
      {"one wait", 1, 30s, 1h, 1h, 1h},
      {"several waits, each within a step", 3, 10min, 1h, 1h, 3h},
      {"a wait longer than a step", 1, 90min, 1h, 2h, 2h},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    clocking::FakeClock clock;
    const clocking::Time start = clock.Now();
    int woke = 0;
    AdvanceUntilDone(
        clock,
        [&] {
          for (int i = 0; i < tc.sleeps; ++i) {
            if (clock.Sleep(core::Context::Background(), tc.each).ok()) ++woke;
          }
        },
        tc.step);
    EXPECT_EQ(woke, tc.sleeps);
    const clocking::Duration elapsed = clock.Now() - start;
    EXPECT_GE(elapsed, tc.least_elapsed);
    EXPECT_LE(elapsed, tc.most_elapsed);
    EXPECT_EQ(elapsed % tc.step, 0s) << "time moves in whole steps";
    EXPECT_EQ(clock.Pending(), 0u) << "the driver leaves no timer behind";
  }
}

TEST(AdvanceWhileWaiting, MovesTimeFromPollToPollAndReachesLongTimersOnlyThroughThem) {
  clocking::FakeClock clock;
  const clocking::Time start = clock.Now();
  // A long timer that is pending the whole time (as a token renewal is): it must neither make
  // time race nor fire before the polls reach it.
  bool long_fired = false;
  auto long_timer = clock.AfterFunc(1h, [&] { long_fired = true; });

  int polls = 0;
  AdvanceWhileWaiting(
      clock,
      [&] {
        for (int i = 0; i < 4; ++i) {
          if (clock.Sleep(core::Context::Background(), 30s).ok()) ++polls;
        }
      },
      30s);
  EXPECT_EQ(polls, 4);
  EXPECT_EQ(clock.Now() - start, 120s) << "time moved exactly to each poll";
  EXPECT_FALSE(long_fired);

  // Polling until a deadline on the same clock: the deadline fires when the polls reach it.
  auto [ctx, cancel] = clocking::WithTimeout(core::Context::Background(), 100s, &clock);
  core::Error ended;
  polls = 0;
  AdvanceWhileWaiting(
      clock,
      [&, &ctx = ctx] {
        for (;;) {
          ended = clock.Sleep(ctx, 30s);
          if (ended) return;
          ++polls;
        }
      },
      30s);
  cancel();
  EXPECT_EQ(polls, 3);
  EXPECT_TRUE(core::Is(ended, core::kDeadlineExceeded)) << ended.text();
  EXPECT_EQ(clock.Now() - start, 220s);
  EXPECT_FALSE(long_fired);
}

TEST(AdvanceWhileAsleep, MovesTimeOnlyThroughTheCallsOwnSleeps) {
  clocking::FakeClock clock;
  const clocking::Time start = clock.Now();
  // Another thread polls the clock every second the whole time (as a heartbeat does): its
  // sleeps end as time passes them, but never move time themselves.
  core::WithCancelResult beat = core::WithCancel(core::Context::Background());
  std::thread beater([&, &ctx = beat.ctx] {
    while (clock.Sleep(ctx, 1s).ok()) {
    }
  });

  clocking::Duration slow_step_took{};
  bool deadline_passed = true;
  AdvanceWhileAsleep(clock, [&] {
    ASSERT_OK(clock.Sleep(core::Context::Background(), 4500ms));
    // A slow step between the sleeps, with a deadline pending on the clock (as an HTTP call
    // has): it takes no fake time, however long it takes for real.
    const clocking::Time before = clock.Now();
    core::WithCancelResult call = clocking::WithTimeout(core::Context::Background(), 1s, &clock);
    std::thread([] { std::this_thread::sleep_for(20ms); }).join();
    deadline_passed = static_cast<bool>(call.ctx.Err());
    call.cancel();
    slow_step_took = clock.Now() - before;
    ASSERT_OK(clock.Sleep(core::Context::Background(), 3s));
    // A sleep cut short by its context: the driver does not wait for it to end.
    core::WithCancelResult cut = core::WithCancel(core::Context::Background());
    cut.cancel();
    EXPECT_THAT(clock.Sleep(cut.ctx, 1h), ErrorIs(core::kCanceled));
  });
  beat.cancel();
  beater.join();

  EXPECT_EQ(clock.Now() - start, 7500ms) << "exactly the call's own sleeps";
  EXPECT_EQ(slow_step_took, 0s);
  EXPECT_FALSE(deadline_passed);

  // A call that never sleeps returns at once and moves no time.
  AdvanceWhileAsleep(clock, [] {});
  EXPECT_EQ(clock.Now() - start, 7500ms);
}

}  // namespace
}  // namespace tmtest
