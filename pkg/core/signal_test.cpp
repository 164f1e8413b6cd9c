/*
 * Tests Signal, a one-shot event: firing, ordering of callbacks, the registration handles that
 * cancel them, copies sharing one state, waiting on one or several signals, and races between
 * firing, registering and resetting. Each test drives the public API from one or more threads and
 * checks the order or the count of callbacks run.
 */
#include "pkg/core/signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace core {
namespace {

using namespace std::chrono_literals;

TEST(Signal, FiresOnceAndRunsCallbacksInOrder) {
  Signal s;
  std::vector<int> order;
  auto r1 = s.OnFire([&] { order.push_back(1); });
  auto r2 = s.OnFire([&] { order.push_back(2); });
  auto r3 = s.OnFire([&] { order.push_back(3); });
  // Resetting r2 before the fire drops its callback, so the fire runs only 1 and then 3.
  r2.Reset();
  EXPECT_FALSE(s.Fired());
  // Fire returns true only for the call that fires the signal; the repeat on the next line returns
  // false.
  EXPECT_TRUE(s.Fire());
  EXPECT_FALSE(s.Fire());
  EXPECT_TRUE(s.Fired());
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
  // A callback registered after the fire runs at once, in this thread.
  auto r4 = s.OnFire([&] { order.push_back(4); });
  EXPECT_EQ(order, (std::vector<int>{1, 3, 4}));
  // A fired signal satisfies even a zero timeout.
  EXPECT_TRUE(s.WaitFor(0ns));
}

TEST(Signal, CopiesShareStateAndCompareByIdentity) {
  Signal a;
  Signal b = a;
  Signal c;
  EXPECT_TRUE(a == b);
  // Equality goes by shared identity, not by state: a and c are both unfired yet unequal.
  EXPECT_FALSE(a == c);
  b.Fire();
  EXPECT_TRUE(a.Fired());
  EXPECT_FALSE(c.Fired());
}

TEST(Signal, ResetFromInsideCallbackDoesNotDeadlock) {
  Signal s;
  Signal::Registration reg;
  int ran = 0;
  reg = s.OnFire([&] {
    ++ran;
    // The callback cancels its own registration while Fire is running it, so Reset must not wait
    // for the callback that called it.
    reg.Reset();
  });
  s.Fire();
  EXPECT_EQ(ran, 1);
}

TEST(Signal, ResetWaitsForRunningCallbackInOtherThread) {
  Signal s;
  std::atomic<bool> entered{false};
  std::atomic<bool> finished{false};
  Signal release;
  auto reg = s.OnFire([&] {
    entered = true;
    release.Wait();
    finished = true;
  });
  // Fire runs on its own thread and blocks inside the callback until release fires; the spin below
  // waits for the callback to start, so Reset races a running callback.
  std::thread firer([&] { s.Fire(); });
  while (!entered) std::this_thread::yield();
  std::thread releaser([&] {
    // The delay keeps the callback blocked while Reset is called, so finished is true only if
    // Reset waited for it.
    std::this_thread::sleep_for(5ms);
    release.Fire();
  });
  reg.Reset();
  EXPECT_TRUE(finished);  // Reset returned only after the callback ended
  firer.join();
  releaser.join();
}

TEST(Signal, WaitAnyReportsFirstFiredOrTimeout) {
  Signal a, b;
  EXPECT_EQ(WaitAnyFor({&a, &b}, 1ms), -1);
  b.Fire();
  EXPECT_EQ(WaitAny({&a, &b}), 1);
  std::thread t([&] { a.Fire(); });
  Signal c;
  // The result is the index within the list passed, so a in second place gives 1.
  EXPECT_EQ(WaitAny({&c, &a}), 1);
  t.join();
}

TEST(Signal, ConcurrentFireAndRegisterRunEachCallbackOnce) {
  // Fifty rounds vary the interleaving; each of the 8 callbacks must run exactly once whether it
  // is registered before or after the fire.
  for (int round = 0; round < 50; ++round) {
    Signal s;
    std::atomic<int> count{0};
    std::vector<Signal::Registration> regs(8);
    std::thread reg_thread([&] {
      for (auto& r : regs) r = s.OnFire([&] { ++count; });
    });
    std::thread fire_thread([&] { s.Fire(); });
    reg_thread.join();
    fire_thread.join();
    EXPECT_EQ(count.load(), 8);
  }
}

}  // namespace
}  // namespace core
