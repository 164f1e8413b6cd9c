#include "pkg/clocking/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "pkg/clocking/fake_clock.h"
#include "pkg/core/context.h"
#include "testing/error_matchers.h"

namespace clocking {
namespace {

using namespace std::chrono_literals;

TEST(FakeClock, TimersFireInDeadlineOrderWithNowAtTheirDeadline) {
  FakeClock clock;
  const Time start = clock.Now();
  std::vector<std::pair<int, Duration>> fired;
  auto t3 = clock.AfterFunc(3s, [&] { fired.push_back({3, clock.Now() - start}); });
  auto t1 = clock.AfterFunc(1s, [&] { fired.push_back({1, clock.Now() - start}); });
  auto t2 = clock.AfterFunc(2s, [&] { fired.push_back({2, clock.Now() - start}); });
  core::Signal after = clock.After(2s);
  EXPECT_EQ(clock.Pending(), 4u);
  clock.Advance(2500ms);
  EXPECT_EQ(fired, (std::vector<std::pair<int, Duration>>{{1, 1s}, {2, 2s}}));
  EXPECT_TRUE(after.Fired());
  EXPECT_EQ(clock.Now() - start, 2500ms);
  EXPECT_TRUE(t3->Stop());
  EXPECT_FALSE(t3->Stop());
  clock.Advance(1h);
  EXPECT_EQ(fired.size(), 2u);
}

TEST(FakeClock, TimerResetStopAndDestroy) {
  FakeClock clock;
  auto t = clock.NewTimer(5s);
  core::Signal first = t->Channel();
  clock.Advance(4s);
  EXPECT_TRUE(t->Reset(5s));  // was active
  clock.Advance(4s);
  EXPECT_FALSE(first.Fired());
  clock.Advance(1s);
  EXPECT_TRUE(first.Fired());
  EXPECT_FALSE(t->Reset(1s));  // had fired: a new run with a new notification
  core::Signal second = t->Channel();
  EXPECT_FALSE(second == first);
  EXPECT_FALSE(second.Fired());
  clock.Advance(1s);
  EXPECT_TRUE(second.Fired());

  // Zero or negative durations fire at once.
  EXPECT_TRUE(clock.After(0s).Fired());
  EXPECT_TRUE(clock.NewTimer(-1s)->Channel().Fired());

  // Destroying a pending timer removes it.
  auto gone = clock.NewTimer(1s);
  EXPECT_EQ(clock.Pending(), 1u);
  gone.reset();
  EXPECT_EQ(clock.Pending(), 0u);
}

TEST(FakeClock, SleepWithContextEndsOnTimeOrOnCancel) {
  FakeClock clock;
  core::Error slept = core::New("not set");
  std::thread sleeper([&] { slept = clock.Sleep(core::Context::Background(), 30s); });
  clock.BlockUntil(1);
  clock.Advance(30s);
  sleeper.join();
  EXPECT_OK(slept);

  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  std::thread canceled([&] { slept = clock.Sleep(ctx, 30s); });
  clock.BlockUntil(1);
  cancel();
  canceled.join();
  EXPECT_EQ(slept, core::kCanceled);
  EXPECT_EQ(clock.Pending(), 0u);
}

TEST(FakeClock, TellsWhichThreadSleepsAndUntilWhen) {
  FakeClock clock;
  // An ordinary timer of this thread is no sleep.
  auto timer = clock.NewTimer(5s);
  EXPECT_EQ(clock.BlockUntilAsleep(std::this_thread::get_id(), [] { return true; }), std::nullopt);

  std::thread sleeper([&] { EXPECT_OK(clock.Sleep(core::Context::Background(), 30s)); });
  clock.Advance(10s);  // before or after the sleep began: it ends 30 s after it began
  const std::optional<Duration> until =
      clock.BlockUntilAsleep(sleeper.get_id(), [] { return false; });
  ASSERT_TRUE(until.has_value());
  EXPECT_TRUE(*until == 20s || *until == 30s) << until->count();
  clock.Advance(*until);
  sleeper.join();
  // Its sleep has fired: the thread counts as awake.
  EXPECT_EQ(clock.BlockUntilAsleep(sleeper.get_id(), [] { return true; }), std::nullopt);

  // Wake lets a waiter see its stop condition change.
  std::atomic<bool> stop{false};
  std::thread waiter([&] {
    EXPECT_EQ(clock.BlockUntilAsleep(std::this_thread::get_id(), [&] { return stop.load(); }),
              std::nullopt);
  });
  stop = true;
  clock.Wake();
  waiter.join();
}

TEST(FakeClock, TickerCoalescesMissedTicks) {
  FakeClock clock;
  auto ticker = clock.NewTicker(1s);
  clock.Advance(3s);
  EXPECT_OK(ticker->Next(core::Context::Background()));
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  EXPECT_EQ(ticker->Next(ctx), core::kCanceled);  // the missed ticks were one
  ticker->Stop();
  EXPECT_EQ(clock.Pending(), 0u);
}

TEST(RealClock, TimersAndSleep) {
  Clock* clock = Real();
  EXPECT_EQ(clock, Real());
  Time before = clock->Now();
  clock->Sleep(1ms);
  EXPECT_GE(clock->Since(before), 1ms);
  auto t = clock->NewTimer(1ms);
  EXPECT_TRUE(t->Channel().WaitFor(5s));
  core::Signal ran;
  auto f = clock->AfterFunc(1ms, [ran] { ran.Fire(); });
  EXPECT_TRUE(ran.WaitFor(5s));
  auto stopped = clock->NewTimer(1h);
  EXPECT_TRUE(stopped->Stop());
}

// The timer thread sleeps until its earliest entry; entries added before or after that point,
// with earlier entries cancelled meanwhile, must all still run.
TEST(RealClock, TimersRunWhateverTheOrderTheyAreAddedIn) {
  Clock* clock = Real();
  auto far = clock->NewTimer(1h);
  core::Signal sooner;
  auto a = clock->AfterFunc(1ms, [sooner] { sooner.Fire(); });
  EXPECT_TRUE(sooner.WaitFor(5s));

  auto cancelled = clock->NewTimer(30ms);
  core::Signal later;
  auto b = clock->AfterFunc(60ms, [later] { later.Fire(); });
  EXPECT_TRUE(cancelled->Stop());
  EXPECT_TRUE(later.WaitFor(5s));

  std::vector<std::unique_ptr<Timer>> many;
  std::vector<core::Signal> fired(20);
  for (int i = 19; i >= 0; --i) {
    many.push_back(clock->AfterFunc(std::chrono::milliseconds(i), [s = fired[i]] { s.Fire(); }));
  }
  for (auto& s : fired) EXPECT_TRUE(s.WaitFor(5s));
  EXPECT_TRUE(far->Stop());
}

// Call time-outs are mostly armed and stopped within one call: under that churn a stopped timer
// never runs, stopping it again changes nothing (not even for a timer armed since), and the
// timers left run, in deadline order.
TEST(RealClock, ManyTimersStoppedBeforeTheirTimeNeverRunAndTheRestRunInOrder) {
  Clock* clock = Real();
  std::atomic<int> stopped_ran{0};
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::unique_ptr<Timer>> kept;
  std::vector<core::Signal> fired(10);
  // The kept timers are due at fixed points after the loop, so their order does not depend on
  // how long the loop takes: far enough ahead that a slow loop on a loaded machine still adds
  // the last one before the first is due, and far enough apart that the thread being preempted
  // between reading the time and arming a timer cannot swap two of them.
  const auto base = std::chrono::steady_clock::now() + 3s;
  constexpr auto kKeptApart = 50ms;
  for (int round = 0; round < 5000; ++round) {
    auto t = clock->AfterFunc(1h, [&stopped_ran] { ++stopped_ran; });
    ASSERT_TRUE(t->Stop());
    EXPECT_FALSE(t->Stop());
    if (round % 500 == 0) {
      const int i = 9 - round / 500;  // added latest-first
      const auto due = base + i * kKeptApart;
      kept.push_back(
          clock->AfterFunc(due - std::chrono::steady_clock::now(), [&mu, &order, i, s = fired[i]] {
            {
              std::lock_guard lock(mu);
              order.push_back(i);
            }
            s.Fire();
          }));
    }
  }
  // A timer stopped twice around a newer one.
  auto old = clock->NewTimer(1h);
  ASSERT_TRUE(old->Stop());
  core::Signal newer_ran;
  auto newer = clock->AfterFunc(1ms, [newer_ran] { newer_ran.Fire(); });
  EXPECT_FALSE(old->Stop());
  EXPECT_TRUE(newer_ran.WaitFor(5s));

  for (auto& s : fired) ASSERT_TRUE(s.WaitFor(30s));
  std::lock_guard lock(mu);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(stopped_ran.load(), 0);
}

}  // namespace
}  // namespace clocking
