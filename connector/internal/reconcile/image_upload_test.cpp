/*
 * Tests the image-upload reconciler against a fake account server on a fake HTTP server, with
 * tenants, projects, groups and role assignments seeded on the fixture's fake cluster. Each test
 * provisions the domain, adds one registration and its tenants, writes pricing records, runs the
 * reconciler and checks the counts, the skip and failure entries, and which admin groups hold
 * image_upload afterwards.
 */
#include "connector/internal/reconcile/image_upload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "connector/internal/reconcile/accounts_fake_test.h"
#include "connector/internal/reconcile/retrofit_fixture_test.h"
#include "connector/internal/reconcile/tenant_lock.h"
#include "testing/cloudfake/account_server.h"

namespace reconcile {
namespace {

using namespace testing;  // NOLINT: the fixture's seeds

constexpr char kTrial[] = "77777777-7777-4777-8777-777777777777";

class ImageUploadTest : public RetrofitTest {
 protected:
  // Every reconciler built with this factory reads pricing modes from `accounts_` through the fake
  // server's URL.
  AccountServerFactory Accounts() { return FakeAccounts(server_.Url()); }
  void PutPricing(const std::string& tenant, const std::string& mode) {
    std::string json = R"({"id":")" + tenant + R"(")";
    // An empty mode writes a record with no pricing_mode field at all, the case that must leave
    // the role unchanged rather than revoke it.
    if (!mode.empty()) json += R"(,"pricing_mode":")" + mode + R"(")";
    accounts_.PutTenant(tenant, json + "}");
  }
  // Whether the group holds image_upload on the project.
  bool Holds(const std::string& project, const std::string& group) {
    // Scans every assignment on the cluster; any one matching project, group and role counts.
    for (const auto& a : env().cluster.identity().Assignments()) {
      if (a.target_id == project && a.actor_id == group &&
          a.role_id == env().RoleID("image_upload")) {
        return true;
      }
    }
    return false;
  }
  // A live tenant with a project and an admin group on the cluster, holding image_upload or
  // not; the group's id.
  std::string AddHandledTenant(int64_t reg, const std::string& uuid, const std::string& p,
                               bool holds) {
    // The assignment targets "p-" + p, the same id given to AddTenant as project_id, so the
    // reconciler and Holds look at the same project.
    AddProject(p);
    const std::string g = env().cluster.identity().Add(
        "groups", {{"name", "grp-" + p}, {"domain_id", env().domain_id}});
    if (holds) {
      env().cluster.identity().Assign(
          {"projects", "p-" + p, "groups", g, env().RoleID("image_upload"), false});
    }
    AddTenant(reg, {.uuid = uuid,
                    .project_id = "p-" + p,
                    .project_name = p,
                    .group_id = g,
                    .group_name = "grp-" + p});
    return g;
  }

  // Declared before `accounts_`, which is built on it, so it is constructed first.
  httpfake::Server server_;
  cloudfake::AccountServer accounts_{server_};
};

// Only an explicit pricing mode decides: "production" grants, "trial" revokes, and a record
// without one leaves the role as it is and the result incomplete. A second run only reads.
TEST_F(ImageUploadTest, FollowsAnExplicitPricingModeOnly) {
  Provision();
  const int64_t reg = AddRegistration(kReg);
  const std::string prod = AddHandledTenant(reg, kNone, "prod", false);
  const std::string trial = AddHandledTenant(reg, kTrial, "trial", true);
  // Holds the role and has a record without a mode: it must still hold it and be skipped.
  const std::string unknown = AddHandledTenant(reg, kComplete, "unknown", true);
  // No group_id: skipped with the backfill reason. The disabled tenant below is not live, so it
  // appears nowhere in the result.
  AddTenant(reg, {.uuid = kAdminOnly, .project_id = "p-x", .project_name = "x"});
  AddTenant(reg, {.uuid = kDisabled, .status = "disabled"});
  PutPricing(kNone, "production");
  PutPricing(kTrial, "trial");
  PutPricing(kComplete, "");
  auto r = NewImageUpload(deps(), Accounts());

  auto run = Run(*r);
  ASSERT_OK(run.error);
  const auto& res = Result<ImageUploadResult>(run);
  EXPECT_EQ(res.granted, 1);
  EXPECT_EQ(res.revoked, 1);
  EXPECT_TRUE(res.failures.empty());
  std::vector<std::string> skipped;
  for (const auto& s : res.skipped) skipped.push_back(s.registration_uuid + " " + s.reason);
  EXPECT_THAT(skipped,
              ::testing::UnorderedElementsAre(
                  std::string(kAdminOnly) +
                      " tenant has no admin group_id; heals once tenant-group-backfill runs",
                  std::string(kComplete) + " " + kNoPricingModeReason));
  EXPECT_TRUE(ResultIsIncomplete(run.step.result));
  EXPECT_TRUE(Holds("p-prod", prod));
  EXPECT_FALSE(Holds("p-trial", trial));
  EXPECT_TRUE(Holds("p-unknown", unknown));

  // Drains the calls made so far, so the check after the second run sees only that run's writes.
  MutatingCalls();
  auto again = Run(*r);
  ASSERT_OK(again.error);
  // Still one each with nothing written: the counts follow tenants whose role matches their mode,
  // not writes made.
  EXPECT_EQ(Result<ImageUploadResult>(again).granted, 1);
  EXPECT_EQ(Result<ImageUploadResult>(again).revoked, 1);
  EXPECT_THAT(MutatingCalls(), ::testing::IsEmpty());
}

TEST_F(ImageUploadTest, ABusyTenantIsSkippedAndAFailedReadDoesNotStopTheNext) {
  Provision();
  const int64_t reg = AddRegistration(kReg);
  const std::string busy = AddHandledTenant(reg, kBusy, "busy", false);
  // No pricing record is put for this tenant, so its read fails and it keeps the role it had.
  const std::string trial = AddHandledTenant(reg, kTrial, "trial", true);  // no record there
  const std::string prod = AddHandledTenant(reg, kNone, "prod", false);
  PutPricing(kBusy, "production");
  PutPricing(kNone, "production");
  // Holding the lock across the run makes TakeTenant find this tenant busy; `task` must outlive
  // Run.
  auto task = TryLockTenant(*uuidx::UUID::Parse(kBusy));
  ASSERT_TRUE(task.has_value());

  auto run = Run(*NewImageUpload(deps(), Accounts()));
  ASSERT_OK(run.error);
  const auto& res = Result<ImageUploadResult>(run);
  EXPECT_EQ(res.granted, 1);
  ASSERT_EQ(res.skipped.size(), 1u);
  EXPECT_EQ(res.skipped[0].registration_uuid, kBusy);
  EXPECT_EQ(res.skipped[0].reason, "tenant busy");
  ASSERT_EQ(res.failures.size(), 1u);
  EXPECT_EQ(res.failures[0].registration_uuid, kTrial);
  EXPECT_THAT(res.failures[0].error, ::testing::StartsWith("fetch pricing mode: "));
  // Production, yet not granted, since the busy tenant was never taken.
  EXPECT_FALSE(Holds("p-busy", busy));
  EXPECT_TRUE(Holds("p-prod", prod));
  EXPECT_TRUE(Holds("p-trial", trial));
}

}  // namespace
}  // namespace reconcile
