#include "connector/internal/reconcile/reader_support_operator_groups.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "connector/internal/reconcile/retrofit_fixture_test.h"
#include "connector/internal/reconcile/tenant_lock.h"

namespace reconcile {
namespace {

using ::testing::UnorderedElementsAreArray;
using namespace testing;  // NOLINT: the fixture's seeds

class ReaderSupportOperatorGroupsTest : public testing::RetrofitTest {
 protected:
  // The three rules of a tenant whose groups are "grp-<p>", "-ro" and "-so".
  static std::vector<std::string> RulesOf(const std::string& tenant, const std::string& p) {
    return {tenant + " grp-" + p + " partner_admin|company_admin|protection_admin",
            tenant + " grp-" + p + "-ro readonly_admin|protection_ro_admin",
            tenant + " grp-" + p + "-so dr_support_operator"};
  }
};

TEST_F(ReaderSupportOperatorGroupsTest, CompletesGroupsWritesRulesOnBothProvidersOnce) {
  Provision();
  const int64_t reg = AddRegistration(kReg);
  AddProject("pa");
  AddTenant(reg, {.uuid = kAdminOnly,
                  .project_id = "p-pa",
                  .project_name = "pa",
                  .group_id = "g-a",
                  .group_name = "grp-pa"});
  AddTenant(reg, {.uuid = kComplete,
                  .project_id = "p-pc",
                  .project_name = "pc",
                  .group_id = "g1",
                  .group_name = "grp-pc",
                  .reader_id = "g2",
                  .reader_name = "grp-pc-ro",
                  .so_id = "g3",
                  .so_name = "grp-pc-so"});
  AddTenant(reg, {.uuid = kNoName, .project_id = "p-pd", .project_name = "pd"});
  auto r = NewReaderSupportOperatorGroups(deps());
  MutatingCalls();

  auto run = Run(*r);
  ASSERT_OK(run.error);
  const auto& res = Result<ReaderSupportOperatorGroupsResult>(run);
  EXPECT_EQ(res.reader_groups_created, 1);
  EXPECT_EQ(res.support_operator_groups_created, 1);
  EXPECT_EQ(res.tenants_already_complete, 1);
  EXPECT_EQ(res.tenants_skipped, 1);
  EXPECT_EQ(res.idp_mappings_refreshed, 2);
  EXPECT_TRUE(res.tenant_failures.empty());
  EXPECT_TRUE(res.idp_mapping_failures.empty());
  // The tenant without an admin group keeps the pass incomplete.
  EXPECT_TRUE(ResultIsIncomplete(run.step.result));

  EXPECT_THAT(Pointers(kAdminOnly),
              ::testing::MatchesRegex("g-a\\|grp-pa\\|[^|]+\\|grp-pa-ro\\|[^|]+\\|grp-pa-so"));
  EXPECT_EQ(GroupsNamed("grp-pa-ro"), 1);
  EXPECT_EQ(GroupsNamed("grp-pa-so"), 1);
  std::vector<std::string> want = RulesOf(kAdminOnly, "pa");
  for (auto& rule : RulesOf(kComplete, "pc")) want.push_back(rule);
  for (const char* idp : {testing::kGlobalIDP, testing::kDCIDP}) {
    EXPECT_THAT(Rules(idp), UnorderedElementsAreArray(want)) << idp;
  }

  // Healed: the second pass reads and writes nothing new.
  MutatingCalls();
  auto again = Run(*r);
  ASSERT_OK(again.error);
  EXPECT_EQ(Result<ReaderSupportOperatorGroupsResult>(again).tenants_already_complete, 2);
  EXPECT_EQ(Result<ReaderSupportOperatorGroupsResult>(again).idp_mappings_refreshed, 2);
  EXPECT_THAT(MutatingCalls(), ::testing::IsEmpty());
  for (const char* idp : {testing::kGlobalIDP, testing::kDCIDP}) {
    EXPECT_THAT(Rules(idp), UnorderedElementsAreArray(want)) << idp;
  }
}

// A tenant a task holds gets neither groups nor rules from the pass, which stays incomplete;
// a provider that is not set is not written.
TEST_F(ReaderSupportOperatorGroupsTest, ABusyTenantIsLeftToItsTask) {
  Provision();
  const int64_t reg = AddRegistration(kReg, "", testing::kDCIDP);
  AddProject("pa");
  AddProject("pb");
  AddTenant(reg, {.uuid = kAdminOnly,
                  .project_id = "p-pa",
                  .project_name = "pa",
                  .group_id = "g-a",
                  .group_name = "grp-pa"});
  AddTenant(reg, {.uuid = kBusy,
                  .project_id = "p-pb",
                  .project_name = "pb",
                  .group_id = "g-b",
                  .group_name = "grp-pb"});
  auto task = TryLockTenant(*uuidx::UUID::Parse(kBusy));
  ASSERT_TRUE(task.has_value());

  auto run = Run(*NewReaderSupportOperatorGroups(deps()));
  ASSERT_OK(run.error);
  const auto& res = Result<ReaderSupportOperatorGroupsResult>(run);
  EXPECT_EQ(res.tenants_skipped, 1);
  EXPECT_EQ(res.reader_groups_created, 1);
  EXPECT_EQ(res.idp_mappings_refreshed, 1);
  EXPECT_TRUE(ResultIsIncomplete(run.step.result));
  EXPECT_EQ(Pointers(kBusy), "g-b|grp-pb||||");
  EXPECT_EQ(GroupsNamed("grp-pb-ro"), 0);
  EXPECT_THAT(Rules(testing::kDCIDP), UnorderedElementsAreArray(RulesOf(kAdminOnly, "pa")));
  EXPECT_THAT(Rules(testing::kGlobalIDP), ::testing::IsEmpty());
}

}  // namespace
}  // namespace reconcile
