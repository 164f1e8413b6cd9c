#include "connector/internal/provisioning/tenant_locks.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "testing/error_matchers.h"

namespace provisioning {
namespace {

const uuidx::UUID kLockA = *uuidx::UUID::Parse("0b7e4f1a-5c2d-4e8f-9a6b-3c1d2e4f5a6b");
const uuidx::UUID kLockB = *uuidx::UUID::Parse("7c1e2d3f-4a5b-4c6d-8e7f-9a0b1c2d3e4f");

TEST(TenantLocksTest, OneHolderPerTenantAndAWaitEndsWithItsContext) {
  TenantLocks locks;
  core::Context bg;
  auto a = locks.Lock(bg, kLockA);
  ASSERT_OK(a);
  ASSERT_OK(locks.Lock(bg, kLockB));  // another tenant: at once
  EXPECT_FALSE(locks.TryLock(kLockA));

  auto [ctx, cancel] = core::WithCancel(bg);
  std::optional<core::Result<TenantLocks::Guard>> waited;
  std::thread waiter([&] { waited.emplace(locks.Lock(ctx, kLockA)); });
  cancel();
  waiter.join();
  ASSERT_TRUE(waited);
  EXPECT_THAT(*waited, tmtest::ErrorIs(core::kCanceled));

  // Released by its guard, the tenant is taken by the next waiter.
  std::optional<core::Result<TenantLocks::Guard>> next;
  std::thread taker([&] { next.emplace(locks.Lock(bg, kLockA)); });
  { auto release = std::move(*a); }
  taker.join();
  ASSERT_TRUE(next);
  EXPECT_OK(*next);
  next.reset();
  EXPECT_TRUE(locks.TryLock(kLockA));
}

// What waits for a tenant's release runs once, on the thread that lets the tenant go, after
// it has let go; a guard that is moved lets nothing go, and other tenants' releases run nothing.
TEST(TenantLocksTest, WhatWaitsForAReleaseRunsOnceAtTheNextRelease) {
  TenantLocks locks;
  int ran = 0;
  bool free_then = false;
  std::thread::id on;
  auto held = locks.TryLock(kLockA);
  ASSERT_TRUE(held);
  locks.WhenReleased(kLockA, [&] {
    ++ran;
    on = std::this_thread::get_id();
    free_then = locks.TryLock(kLockA).has_value();
  });
  { auto other = locks.TryLock(kLockB); }
  std::optional<TenantLocks::Guard> moved(std::move(*held));
  held.reset();
  EXPECT_EQ(ran, 0);

  std::thread releaser([&] { moved.reset(); });
  const std::thread::id releaser_id = releaser.get_id();
  releaser.join();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(on, releaser_id);
  EXPECT_TRUE(free_then);
  { auto again = locks.TryLock(kLockA); }
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace provisioning
