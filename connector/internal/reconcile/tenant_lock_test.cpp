#include "connector/internal/reconcile/tenant_lock.h"

#include <gtest/gtest.h>

#include <optional>

#include "testing/error_matchers.h"

namespace reconcile {
namespace {

const uuidx::UUID kBusyTenant = *uuidx::UUID::Parse("5b2e9c1d-7a4f-4e3b-8c6d-2f1a0b9e8d7c");

TEST(TryLockTenantTest, APassNeverWaitsForATaskAndHoldsTheTenantAgainstTasks) {
  core::Context bg;
  {
    // A task holds the tenant: the pass skips it at once.
    auto task = provisioning::TenantLocks::Process().Lock(bg, kBusyTenant);
    ASSERT_OK(task);
    EXPECT_FALSE(TryLockTenant(kBusyTenant));
  }
  auto pass = TryLockTenant(kBusyTenant);
  ASSERT_TRUE(pass);
  // The pass holds it: a task cannot take it until the pass lets go.
  EXPECT_FALSE(provisioning::TenantLocks::Process().TryLock(kBusyTenant));
  pass.reset();
  EXPECT_TRUE(provisioning::TenantLocks::Process().TryLock(kBusyTenant));
  EXPECT_EQ(kTenantBusy, "tenant busy");
}

}  // namespace
}  // namespace reconcile
