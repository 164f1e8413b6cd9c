#include "pkg/http/server/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "pkg/clocking/fake_clock.h"
#include "pkg/core/signal.h"
#include "testing/eventually.h"

namespace server {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPool, GrowsToTheLoadAndShrinksWhenItHasPassed) {
  WorkerPool pool(3, 20ms);
  core::Signal release;
  std::atomic<int> running{0};
  std::atomic<int> done{0};
  auto blocking = [&] {
    ++running;
    (void)release.WaitFor(5s);
    ++done;
  };
  for (int i = 0; i < 5; ++i) pool.Submit(blocking);
  ASSERT_TRUE(tmtest::Eventually([&] { return running == 3; }, 5s));
  EXPECT_EQ(pool.threads(), 3u) << "no more threads than the maximum; the rest waits";
  release.Fire();
  ASSERT_TRUE(tmtest::Eventually([&] { return done == 5; }, 5s)) << "queued work runs too";

  EXPECT_TRUE(tmtest::Eventually([&] { return pool.threads() == 0; }, 5s))
      << "idle threads end after the keep time";
  // After shrinking, work still finds a thread.
  core::Signal ran;
  pool.Submit([&] { ran.Fire(); });
  EXPECT_TRUE(ran.WaitFor(5s));
  EXPECT_LE(pool.threads(), 1u);
}

// After a burst, a trickle of work (here one every tenth of the idle time) goes to one thread
// again and again; the others reach their idle time and end.
TEST(WorkerPool, ATrickleAfterABurstKeepsOneThread) {
  clocking::FakeClock clock;
  WorkerPool pool(8, 1000ms, &clock);
  core::Signal release;
  std::atomic<int> running{0};
  for (int i = 0; i < 8; ++i) {
    pool.Submit([&] {
      ++running;
      (void)release.WaitFor(5s);
    });
  }
  ASSERT_TRUE(tmtest::Eventually([&] { return running == 8; }, 5s));
  release.Fire();
  // Every idle thread waits on a timer of its own.
  auto all_idle = [&] { return clock.Pending() == pool.threads(); };
  ASSERT_TRUE(tmtest::Eventually([&] { return clock.Pending() == 8; }, 5s));
  for (int i = 0; i < 30; ++i) {
    core::Signal ran;
    pool.Submit([&] { ran.Fire(); });
    ASSERT_TRUE(ran.WaitFor(5s));
    ASSERT_TRUE(tmtest::Eventually(all_idle, 5s));
    clock.Advance(100ms);
  }
  EXPECT_TRUE(tmtest::Eventually([&] { return pool.threads() == 1; }, 5s))
      << "threads left: " << pool.threads();
  clock.Advance(1000ms);
  EXPECT_TRUE(tmtest::Eventually([&] { return pool.threads() == 0; }, 5s));
}

TEST(WorkerPool, StopRunsQueuedWorkAndJoinsEveryThread) {
  std::atomic<int> done{0};
  core::Signal release;
  {
    WorkerPool pool(2, 1ms);
    for (int i = 0; i < 6; ++i) {
      pool.Submit([&] {
        (void)release.WaitFor(5s);
        ++done;
      });
    }
    release.Fire();
    pool.Stop();
    EXPECT_EQ(done, 6);
    EXPECT_EQ(pool.threads(), 0u);
  }
  // Threads that ended on their own before the stop are joined by it (no std::terminate from an
  // unjoined thread when the pool goes).
  WorkerPool pool(4, 1ms);
  for (int i = 0; i < 4; ++i) pool.Submit([&] { ++done; });
  EXPECT_TRUE(tmtest::Eventually([&] { return pool.threads() == 0; }, 5s));
  pool.Stop();
  EXPECT_EQ(done, 10);
}

}  // namespace
}  // namespace server
