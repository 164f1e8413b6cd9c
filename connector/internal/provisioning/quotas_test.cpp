// The quota update of a provisioned tenant: where each value goes, the image_upload role of
// the tenant's and its partners' admin groups, internet access.
#include <gmock/gmock.h>

#include "connector/internal/provisioning/env_test.h"
#include "connector/internal/provisioning/kpx/groups.h"

namespace provisioning {
namespace testenv {
namespace {

// Provisions tenant A with internet access and image_upload both off, so every test starts from a
// project that has neither. row_ and project_ are read once, right after provisioning.
class QuotaUpdateTest : public CoordinatorTest {
 protected:
  void SetUp() override {
    CoordinatorTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    env_ = NewEnv();
    TenantProvisionArgs args = ProvisionArgs(kTenantA, "A");
    args.internet_access = false;
    args.image_upload = false;
    ASSERT_OK(env_->coord->ProvisionTenant(env_->ctx(), args));
    // project_ is the KPX project the row named after provisioning; quota and role checks target
    // it.
    row_ = *Row(kTenantA);
    project_ = *row_.kpx_project_id;
  }

  // Starts from the quotas the tenant was provisioned with, so a test changes only the fields it
  // sets.
  UpdateQuotasArgs Args() {
    UpdateQuotasArgs a;
    a.quotas = ProvisionArgs(kTenantA, "A").quotas;
    return a;
  }

  // Whether the group holds image_upload on the tenant project.
  bool HasImageUpload(const std::string& group_id) {
    const std::string role = env_->cluster.RoleID("image_upload");
    // A match needs project, group and role all equal, so the same role held on another project
    // does not count.
    for (const auto& a : env_->cluster.cluster.identity().Assignments()) {
      if (a.target_id == project_ && a.actor_id == group_id && a.role_id == role) return true;
    }
    return false;
  }

  std::unique_ptr<Env> env_;
  database::Tenant row_;
  std::string project_;
};

TEST_F(QuotaUpdateTest, ComputeQuotasNeverFallBelowTheUseUnlessUnlimited) {
  struct Case {
    int64_t requested;
    int64_t want;
  };
  // The project uses 6 cores and 6000 MB. Requesting 4 cores (4000 MB) is raised to the use, 6 and
  // 6000. Requesting 8 (8000 MB) is above the use and kept. -1, unlimited, passes through
  // unchanged.
  const Case cases[] = {{4, 6}, {8, 8}, {-1, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    // The quota is reset in each case so that every case starts from the same limits and use, not
    // from the previous case's result.
    env_->cluster.cluster.nova().SetQuota(project_, "cores", 20, 6);
    env_->cluster.cluster.nova().SetQuota(project_, "ram", 65536, 6000);
    UpdateQuotasArgs args = Args();
    args.quotas.vcpu_count = c.requested;
    // Memory follows the cores at 1000 MB each, so the expected ram limit is want times 1000.
    args.quotas.memory_mb = c.requested < 0 ? -1 : c.requested * 1000;
    ASSERT_OK(env_->coord->UpdateTenantQuotas(env_->ctx(), kTenantA, args));
    EXPECT_EQ(env_->cluster.cluster.nova().QuotaLimit(project_, "cores"), c.want);
    EXPECT_EQ(env_->cluster.cluster.nova().QuotaLimit(project_, "ram"),
              c.want < 0 ? -1 : c.want * 1000);
  }
  EXPECT_EQ(Status(kTenantA), "provisioned");
}

// Absent leaves every group as it is; true and false align the tenant's admin group and the
// admin groups of the partners with access (a partner without one is skipped).
TEST_F(QuotaUpdateTest, ImageUploadFollowsTheRequestOnlyWhenItIsGiven) {
  const std::string partner = "9f8e7d6c-5b4a-4c3d-8e2f-1a0b9c8d7e6f";
  const std::string lost_partner = "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
  // Only partner gets an admin group; lost_partner has none and must be skipped without failing
  // the update.
  auto [pg, perr] = kpx::EnsurePartnerGroup(env_->ctx(), *env_->cluster.hub,
                                            env_->cluster.domain_id, partner, "", project_);
  ASSERT_OK(perr);
  ASSERT_OK(Database().WithTx(ctx(), [&](const core::Context& ctx, database::Executor& ex) {
    return Database().Tenants().UpdateAccessGrantUUIDs(ctx, ex, kTenantA, {lost_partner, partner});
  }));
  struct Step {
    std::optional<bool> image_upload;
    bool want;
  };
  // Each step starts from the state the previous one left: true grants, absent keeps the grant,
  // false revokes, absent keeps the revocation.
  const Step steps[] = {{true, true}, {std::nullopt, true}, {false, false}, {std::nullopt, false}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.image_upload ? (*s.image_upload ? "true" : "false") : "absent");
    UpdateQuotasArgs args = Args();
    args.image_upload = s.image_upload;
    ASSERT_OK(env_->coord->UpdateTenantQuotas(env_->ctx(), kTenantA, args));
    EXPECT_EQ(HasImageUpload(row_.group_id), s.want);
    EXPECT_EQ(HasImageUpload(pg.id), s.want);
  }
}

TEST_F(QuotaUpdateTest, InternetAccessIsGivenOnceAndKept) {
  // The tenant's: the cluster's own policy for "*" is there throughout.
  auto policies = [&] {
    const clusterfake::Inventory inv = env_->Snapshot();
    return inv.Count("neutron/rbac-policies") -
           inv.Where("neutron/rbac-policies", "target_tenant", "*").size();
  };
  ASSERT_EQ(policies(), 0u);
  // A repeated true finds the policy and adds none, and false leaves it in place, so the count
  // stays at one from the first step on.
  const bool steps[] = {true, true, false};
  const size_t want[] = {1, 1, 1};
  for (size_t i = 0; i < 3; ++i) {
    UpdateQuotasArgs args = Args();
    args.internet_access = steps[i];
    ASSERT_OK(env_->coord->UpdateTenantQuotas(env_->ctx(), kTenantA, args));
    EXPECT_EQ(policies(), want[i]) << "step " << i;
  }
}

TEST_F(QuotaUpdateTest, ATenantWithoutProjectOrRowChangesNothing) {
  // Clearing the project directly in the table makes the row lack a project, and the fault counter
  // is reset so the last check counts only these calls.
  ASSERT_OK(db().Exec("UPDATE tenants SET kpx_project_id = NULL WHERE uuid = '" +
                      kTenantA.String() + "'"));
  env_->cluster.cluster.faults().Reset();
  EXPECT_THAT(env_->coord->UpdateTenantQuotas(env_->ctx(), kTenantA, Args()),
              tmtest::ErrorHasText("tenant " + kTenantA.String() + " has no KPX project"));
  EXPECT_THAT(env_->coord->UpdateTenantQuotas(env_->ctx(), kTenantB, Args()),
              tmtest::ErrorIs(database::kTenantNotFound));
  // A task that names the nil UUID finds no tenant: it fails, it never reports success.
  EXPECT_THAT(env_->coord->UpdateTenantQuotas(env_->ctx(), uuidx::UUID(), Args()),
              tmtest::ErrorIs(database::kTenantNotFound));
  // -1 means unlimited; -2 must be rejected as invalid.
  UpdateQuotasArgs bad = Args();
  bad.quotas.vcpu_count = -2;
  EXPECT_THAT(env_->coord->UpdateTenantQuotas(env_->ctx(), kTenantA, bad),
              tmtest::ErrorHasText("invalid"));
  // None of the four failing calls made a change on the cluster.
  EXPECT_EQ(env_->cluster.cluster.faults().Changes(), 0u);
}

}  // namespace
}  // namespace testenv
}  // namespace provisioning
