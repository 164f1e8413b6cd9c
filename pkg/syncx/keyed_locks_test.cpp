/*
 * Checks that a key has one holder at a time, that a waiter gets a released key, and that a
 * cancelled wait takes nothing from the holder.
 */
#include "pkg/syncx/keyed_locks.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

#include "pkg/syncx/event.h"
#include "testing/error_matchers.h"

namespace syncx {
namespace {

TEST(KeyedLocks, OneHolderPerKeyAndAWaiterGetsTheKeyWhenItIsReleased) {
  KeyedLocks<std::string> locks;
  core::Context bg;
  std::optional<KeyedLocks<std::string>::Held> a = locks.TryLock("a");
  ASSERT_TRUE(a);
  EXPECT_FALSE(locks.TryLock("a"));
  EXPECT_TRUE(locks.TryLock("b"));  // another key: at once, released again at once

  Event waiting;
  std::optional<core::Result<KeyedLocks<std::string>::Held>> got;
  std::thread waiter([&] {
    // Set comes before Lock, so the release below may happen before or after the waiter starts
    // waiting; either way the waiter must end up holding a.
    waiting.Set();
    got.emplace(locks.Lock(bg, "a"));
  });
  ASSERT_OK(waiting.Wait(bg));
  a.reset();
  waiter.join();
  ASSERT_TRUE(got);
  ASSERT_OK(*got);
  EXPECT_FALSE(locks.TryLock("a"));  // the waiter holds it now
}

TEST(KeyedLocks, AWaitEndsWithItsContextAndLeavesTheHolderAlone) {
  KeyedLocks<std::string> locks;
  auto held = locks.TryLock("a");
  ASSERT_TRUE(held);
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  std::optional<core::Result<KeyedLocks<std::string>::Held>> got;
  std::thread waiter([&, ctx = ctx] { got.emplace(locks.Lock(ctx, "a")); });
  // Cancel may also come before Lock begins; Lock's wait condition checks the context, so both
  // orders end with kCanceled.
  cancel();
  waiter.join();
  ASSERT_TRUE(got);
  EXPECT_THAT(*got, tmtest::ErrorIsExactly(core::kCanceled));
  // The failed wait leaves a with its first holder until that handle goes.
  EXPECT_FALSE(locks.TryLock("a"));
  held.reset();
  EXPECT_TRUE(locks.TryLock("a"));
}

}  // namespace
}  // namespace syncx
