#include "connector/internal/database/repository/va_deployments.h"

#include <gtest/gtest.h>

#include <chrono>

#include "connector/internal/database/sentinels.h"
#include "testing/pg/temp_database.h"

namespace repository {
namespace {

using database::VADeployment;
using database::VADeploymentStatus;
using uuidx::UUID;

class VADeploymentsTest : public tmtest::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_FALSE(db().Exec(
        "INSERT INTO registrations (uuid, registered_name, datacenter_url, registration_type, "
        "status) VALUES ('11111111-1111-1111-1111-111111111111', 'r', 'https://r', 'primary', "
        "'registered'); INSERT INTO tenants (uuid, name, registration_id, kind) SELECT '" +
        tenant_.String() + "', 't', id, 'customer' FROM registrations"));
  }
  database::VADeployments& Repo() { return Database().VADeployments(); }
  database::Executor& Ex() { return *pool(); }

  UUID tenant_ = UUID::NewV4();
};

TEST_F(VADeploymentsTest, RowLifecycle) {
  // Create with a nil id: a fresh v4 id lands in the caller's record; defaults fill the rest.
  VADeployment d;
  d.TenantUUID = tenant_;
  auto created = Repo().Create(ctx(), Ex(), d);
  ASSERT_TRUE(created.ok()) << created.error().text();
  EXPECT_FALSE(d.ID.IsNil());
  EXPECT_EQ(d.ID.String()[14], '4');
  EXPECT_EQ(created->ID, d.ID);
  EXPECT_EQ(created->Status, VADeploymentStatus::kDeploying);
  EXPECT_FALSE(created->KPXVMID || created->VABuildVersion || created->KPXImageID ||
               created->ErrorMessage || created->DeployedAt);

  // A second deployment for the tenant violates the unique constraint.
  VADeployment second;
  second.TenantUUID = tenant_;
  auto dup = Repo().Create(ctx(), Ex(), second);
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(
      dup.error().text().rfind("failed to create VA deployment for tenant " + tenant_.String() +
                                   ": failed to insert VA deployment: ERROR: duplicate key "
                                   "value violates unique constraint "
                                   "\"uq_va_deployments_tenant_uuid\"",
                               0),
      0u)
      << dup.error().text();

  // Deployed: several fields at once.
  VADeployment deployed;
  deployed.Status = VADeploymentStatus::kDeployed;
  deployed.KPXVMID = "vm-1";
  deployed.KPXImageID = "img-1";
  deployed.VABuildVersion = "1.2.3";
  deployed.DeployedAt = std::chrono::system_clock::now();
  auto up = Repo().Update(ctx(), Ex(), d.ID, deployed);
  ASSERT_TRUE(up.ok()) << up.error().text();
  EXPECT_EQ(up->Status, VADeploymentStatus::kDeployed);
  EXPECT_GT(up->UpdatedAt, created->UpdatedAt);

  // Failed: only status and message change; absent fields clear nothing.
  VADeployment failed;
  failed.Status = VADeploymentStatus::kFailed;
  failed.ErrorMessage = "boot timeout";
  up = Repo().Update(ctx(), Ex(), d.ID, failed);
  ASSERT_TRUE(up.ok());
  EXPECT_EQ(up->ErrorMessage, "boot timeout");
  EXPECT_EQ(up->KPXVMID, "vm-1");
  EXPECT_EQ(up->KPXImageID, "img-1");
  EXPECT_EQ(up->VABuildVersion, "1.2.3");
  EXPECT_TRUE(up->DeployedAt.has_value());

  auto by_tenant = Repo().GetByTenantUUID(ctx(), Ex(), tenant_);
  ASSERT_TRUE(by_tenant.ok());
  EXPECT_EQ(by_tenant->ID, d.ID);
  EXPECT_EQ(Repo().Get(ctx(), Ex(), d.ID)->Status, VADeploymentStatus::kFailed);

  ASSERT_FALSE(Repo().Delete(ctx(), Ex(), d.ID));
  EXPECT_EQ(Repo().Get(ctx(), Ex(), d.ID).error(), database::ErrVADeploymentNotFound);
  EXPECT_EQ(Repo().GetByTenantUUID(ctx(), Ex(), tenant_).error(),
            database::ErrVADeploymentNotFound);
  EXPECT_EQ(Repo().Delete(ctx(), Ex(), d.ID), database::ErrVADeploymentNotFound);

  auto missing = Repo().Update(ctx(), Ex(), d.ID, failed);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(),
            "failed to update VA deployment " + d.ID.String() + ": VA deployment not found");
  EXPECT_TRUE(core::Is(missing.error(), database::ErrVADeploymentNotFound));
}

TEST_F(VADeploymentsTest, GivenIdIsKeptAndTenantDeletionCascades) {
  VADeployment d;
  d.ID = UUID::NewV4();
  UUID given = d.ID;
  d.TenantUUID = tenant_;
  d.Status = VADeploymentStatus::kDeployed;
  auto created = Repo().Create(ctx(), Ex(), d);
  ASSERT_TRUE(created.ok());
  EXPECT_EQ(created->ID, given);
  EXPECT_EQ(created->Status, VADeploymentStatus::kDeployed);

  ASSERT_FALSE(Database().Tenants().Delete(ctx(), Ex(), tenant_));
  EXPECT_EQ(Repo().Get(ctx(), Ex(), given).error(), database::ErrVADeploymentNotFound);

  VADeployment orphan;
  orphan.TenantUUID = UUID::NewV4();
  auto fk = Repo().Create(ctx(), Ex(), orphan);
  ASSERT_FALSE(fk.ok());
  EXPECT_NE(fk.error().text().find("fk_va_deployments_tenant_uuid"), std::string::npos);
}

}  // namespace
}  // namespace repository
