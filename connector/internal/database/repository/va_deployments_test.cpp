/*
 * Runs the deployments repository against a temporary PostgreSQL database from the PgTest fixture.
 * Each test starts with one registration and one tenant seeded with a random UUID, which satisfies
 * the tenant foreign key. The first test walks one row through create, a rejected duplicate, two
 * partial updates, both lookups and delete. It then checks the not-found results after delete. The
 * second test checks that a caller-chosen id is kept, that deleting the tenant removes its
 * deployment, and that an unknown tenant is rejected.
 */
#include "connector/internal/database/repository/va_deployments.h"

#include <gtest/gtest.h>

#include <chrono>

#include "connector/internal/database/sentinels.h"
#include "testing/error_matchers.h"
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
    // Stops when the base setup was skipped or failed, so the inserts never run without a
    // database.
    if (IsSkipped() || HasFatalFailure()) return;
    // The tenant row is inserted once per row of registrations. It takes its registration_id from
    // the registration inserted just before, the only one present.
    ASSERT_FALSE(db().Exec(
        "INSERT INTO registrations (uuid, registered_name, datacenter_url, registration_type, "
        "status) VALUES ('11111111-1111-1111-1111-111111111111', 'r', 'https://r', 'primary', "
        "'registered'); INSERT INTO tenants (uuid, name, registration_id, kind) SELECT '" +
        tenant_.String() + "', 't', id, 'customer' FROM registrations"));
  }
  database::VADeployments& Repo() { return Database().VADeployments(); }
  database::Executor& Ex() { return *pool(); }

  // A fresh tenant UUID for each test, so rows from different tests never share a tenant.
  UUID tenant_ = UUID::NewV4();
};

TEST_F(VADeploymentsTest, RowLifecycle) {
  // Create with a nil id: a fresh v4 id lands in the caller's record; defaults fill the rest.
  VADeployment d;
  d.tenant_uuid = tenant_;
  auto created = Repo().Create(ctx(), Ex(), d);
  ASSERT_OK(created);
  EXPECT_FALSE(d.id.IsNil());
  // In the canonical 8-4-4-4-12 text, index 14 is the first digit of the third group, the version
  // digit, so '4' means NewV4 made the id.
  EXPECT_EQ(d.id.String()[14], '4');
  EXPECT_EQ(created->id, d.id);
  EXPECT_EQ(created->status, VADeploymentStatus::kDeploying);
  // No optional field was set, so SetFields wrote none and every one reads back unset.
  EXPECT_FALSE(created->kpx_vm_id || created->va_build_version || created->kpx_image_id ||
               created->error_message || created->deployed_at);

  // A second deployment for the tenant violates the unique constraint.
  VADeployment second;
  second.tenant_uuid = tenant_;
  auto dup = Repo().Create(ctx(), Ex(), second);
  // The error text nests outward to inward: the tenant prefix from Create, then the insert step
  // message, then the database's own text.
  ASSERT_THAT(dup, tmtest::ErrorTextIs(::testing::StartsWith(
                       "failed to create VA deployment for tenant " + tenant_.String() +
                       ": failed to insert VA deployment: ERROR: duplicate key "
                       "value violates unique constraint "
                       "\"uq_va_deployments_tenant_uuid\"")));

  // Deployed: several fields at once.
  VADeployment deployed;
  deployed.status = VADeploymentStatus::kDeployed;
  deployed.kpx_vm_id = "vm-1";
  deployed.kpx_image_id = "img-1";
  deployed.va_build_version = "1.2.3";
  deployed.deployed_at = std::chrono::system_clock::now();
  auto up = Repo().Update(ctx(), Ex(), d.id, deployed);
  ASSERT_OK(up);
  EXPECT_EQ(up->status, VADeploymentStatus::kDeployed);
  // updated_at comes from now() on each update, so it must pass the value from the insert.
  EXPECT_GT(up->updated_at, created->updated_at);

  // Failed: only status and message change; absent fields clear nothing.
  VADeployment failed;
  failed.status = VADeploymentStatus::kFailed;
  failed.error_message = "boot timeout";
  // Only status and error_message are set. The earlier values of the other fields must survive.
  up = Repo().Update(ctx(), Ex(), d.id, failed);
  ASSERT_OK(up);
  EXPECT_EQ(up->error_message, "boot timeout");
  EXPECT_EQ(up->kpx_vm_id, "vm-1");
  EXPECT_EQ(up->kpx_image_id, "img-1");
  EXPECT_EQ(up->va_build_version, "1.2.3");
  EXPECT_TRUE(up->deployed_at.has_value());

  auto by_tenant = Repo().GetByTenantUUID(ctx(), Ex(), tenant_);
  ASSERT_OK(by_tenant);
  EXPECT_EQ(by_tenant->id, d.id);
  EXPECT_EQ(Repo().Get(ctx(), Ex(), d.id)->status, VADeploymentStatus::kFailed);

  ASSERT_FALSE(Repo().Delete(ctx(), Ex(), d.id));
  // After the delete, both lookups and a second delete return the bare sentinel.
  EXPECT_EQ(Repo().Get(ctx(), Ex(), d.id).error(), database::kVADeploymentNotFound);
  EXPECT_EQ(Repo().GetByTenantUUID(ctx(), Ex(), tenant_).error(), database::kVADeploymentNotFound);
  EXPECT_EQ(Repo().Delete(ctx(), Ex(), d.id), database::kVADeploymentNotFound);

  // Updating a missing row keeps the sentinel under the message that names the id.
  auto missing = Repo().Update(ctx(), Ex(), d.id, failed);
  ASSERT_THAT(missing, tmtest::ErrorTextIs("failed to update VA deployment " + d.id.String() +
                                           ": VA deployment not found"));
  EXPECT_TRUE(core::Is(missing.error(), database::kVADeploymentNotFound));
}

TEST_F(VADeploymentsTest, GivenIdIsKeptAndTenantDeletionCascades) {
  VADeployment d;
  d.id = UUID::NewV4();
  UUID given = d.id;
  d.tenant_uuid = tenant_;
  d.status = VADeploymentStatus::kDeployed;
  // A preset id and a non-default status are both written as given.
  auto created = Repo().Create(ctx(), Ex(), d);
  ASSERT_OK(created);
  EXPECT_EQ(created->id, given);
  EXPECT_EQ(created->status, VADeploymentStatus::kDeployed);

  // Deleting the tenant also removes its deployment row.
  ASSERT_FALSE(Database().Tenants().Delete(ctx(), Ex(), tenant_));
  EXPECT_EQ(Repo().Get(ctx(), Ex(), given).error(), database::kVADeploymentNotFound);

  VADeployment orphan;
  orphan.tenant_uuid = UUID::NewV4();
  // A random tenant UUID matches no tenant, so the insert breaks the foreign key named in the
  // error.
  auto fk = Repo().Create(ctx(), Ex(), orphan);
  ASSERT_THAT(fk, tmtest::ErrorHasText("fk_va_deployments_tenant_uuid"));
}

}  // namespace
}  // namespace repository
