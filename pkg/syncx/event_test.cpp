/*
 * Checks that one Set releases every waiter, that a repeated Set is harmless, and that a cancelled
 * context ends a wait on an event that is never set.
 */
#include "pkg/syncx/event.h"

#include <gtest/gtest.h>

#include <thread>

#include "testing/error_matchers.h"

namespace syncx {
namespace {

TEST(Event, SetWakesWaitersAndContextEndsWait) {
  Event ev;
  std::vector<std::thread> waiters;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      if (ev.Wait(core::Context::Background()).ok()) ++ok;
    });
  }
  ev.Set();
  // The second Set loses the exchange and must not fire again.
  ev.Set();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(ok.load(), 4);
  EXPECT_TRUE(ev.IsSet());
  EXPECT_OK(ev.Wait(core::Context::Background()));

  Event never;
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  std::thread t([&] { EXPECT_EQ(never.Wait(ctx), core::kCanceled); });
  cancel();
  t.join();
}

}  // namespace
}  // namespace syncx
