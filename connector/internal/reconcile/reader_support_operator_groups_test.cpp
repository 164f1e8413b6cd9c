/*
 * Runs the reader-support-operator-groups reconciler against the retrofit fixture's store in three
 * scenarios: a healing pass followed by a second pass that must change nothing, a tenant whose
 * lock a task holds, and tenants deprovisioned between the pass's two listings. For the last
 * scenario, AfterFirstListingDatabase swaps in a tenants table that runs a test step once, right
 * after the first ListByRegistrationID has answered, and forwards every other tenants call
 * unchanged. Each test checks the typed result record, the tenant rows' group pointers, the
 * cluster's groups by name and each provider's rules.
 */
#include "connector/internal/reconcile/reader_support_operator_groups.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "connector/internal/reconcile/retrofit_fixture_test.h"
#include "connector/internal/reconcile/tenant_lock.h"

namespace reconcile {
namespace {

using ::testing::UnorderedElementsAreArray;
using namespace testing;  // NOLINT: the fixture's seeds

// The tenants table as the real store has it, but for a test's step run once right after the
// first listing of a registration's tenants has answered: what happens between a pass's two
// listings.
class AfterFirstListingTenants final : public database::Tenants {
 public:
  // `real` is borrowed and must outlive this object. An empty `step` means no listing ever runs
  // anything extra.
  AfterFirstListingTenants(database::Tenants& real, std::function<void()> step)
      : real_(real), step_(std::move(step)) {}

  core::Result<database::Tenant> Create(const core::Context& ctx, database::Executor& ex,
                                        const database::Tenant& tenant) override {
    return real_.Create(ctx, ex, tenant);
  }
  core::Error Delete(const core::Context& ctx, database::Executor& ex,
                     const uuidx::UUID& uuid) override {
    return real_.Delete(ctx, ex, uuid);
  }
  core::Result<database::Tenant> Get(const core::Context& ctx, database::Executor& ex,
                                     const uuidx::UUID& uuid) override {
    return real_.Get(ctx, ex, uuid);
  }
  void ListByRegistrationID(const core::Context& ctx, database::Executor& ex,
                            int64_t registration_id,
                            const database::TenantVisitor& visit) override {
    // The step runs only after the visitor has seen every row, so the pass's first listing still
    // returns the tenant that the step then changes.
    real_.ListByRegistrationID(ctx, ex, registration_id, visit);
    // std::exchange empties step_ before the old function is called. The second listing, and any
    // listing made from inside the step, therefore run nothing.
    if (step_) std::exchange(step_, nullptr)();
  }
  core::Result<database::Tenant> Update(
      const core::Context& ctx, database::Executor& ex, const uuidx::UUID& uuid,
      const database::Tenant& fields,
      const std::vector<database::TenantCondition>& conditions) override {
    return real_.Update(ctx, ex, uuid, fields, conditions);
  }
  core::Result<database::Tenant> UpdateClaimed(const core::Context& ctx, database::Executor& ex,
                                               const uuidx::UUID& uuid, const std::string& owner,
                                               const database::Tenant& fields) override {
    return real_.UpdateClaimed(ctx, ex, uuid, owner, fields);
  }
  core::Error RenewLease(const core::Context& ctx, database::Executor& ex, const uuidx::UUID& uuid,
                         const std::string& owner, std::chrono::microseconds term) override {
    return real_.RenewLease(ctx, ex, uuid, owner, term);
  }
  core::Error UpdateAccessGrantUUIDs(const core::Context& ctx, database::Executor& ex,
                                     const uuidx::UUID& uuid,
                                     const std::vector<std::string>& uuids) override {
    return real_.UpdateAccessGrantUUIDs(ctx, ex, uuid, uuids);
  }
  core::Error UpdateGroupAssignment(const core::Context& ctx, database::Executor& ex,
                                    const uuidx::UUID& uuid,
                                    const database::GroupAssignment& assignment) override {
    return real_.UpdateGroupAssignment(ctx, ex, uuid, assignment);
  }

 private:
  // Borrowed, not owned; every call except ListByRegistrationID's trailing step goes straight to
  // it.
  database::Tenants& real_;
  std::function<void()> step_;
};

// The real store with the tenants table above.
class AfterFirstListingDatabase final : public database::Database {
 public:
  AfterFirstListingDatabase(database::Database& real, std::function<void()> step)
      : real_(real), tenants_(real.Tenants(), std::move(step)) {}

  // Closing the wrapper does not touch the borrowed real store, which stays open for the fixture's
  // own checks.
  core::Error Close() override { return {}; }
  database::ZarnVeltConfigStore& ZarnVeltConfigStore() override {
    return real_.ZarnVeltConfigStore();
  }
  const std::shared_ptr<database::Pool>& Inner() override { return real_.Inner(); }
  database::Registrations& Registrations() override { return real_.Registrations(); }
  // The only table that differs from the real store; registrations, deployments and transactions
  // all reach the real database.
  database::Tenants& Tenants() override { return tenants_; }
  database::VADeployments& VADeployments() override { return real_.VADeployments(); }
  core::Error WithTx(const core::Context& ctx, const database::TxFunc& fn) override {
    return real_.WithTx(ctx, fn);
  }
  core::Error WithTxOpts(const core::Context& ctx, std::optional<database::TxOptions> opts,
                         const database::TxFunc& fn) override {
    return real_.WithTxOpts(ctx, opts, fn);
  }

 private:
  database::Database& real_;
  // Built from the constructor's `real` argument, so it does not depend on the order in which
  // real_ and tenants_ are initialised.
  AfterFirstListingTenants tenants_;
};

class ReaderSupportOperatorGroupsTest : public testing::RetrofitTest {
 protected:
  // The three rules of a tenant whose groups are "grp-<p>", "-ro" and "-so".
  static std::vector<std::string> RulesOf(const std::string& tenant, const std::string& p) {
    // Each rule is "<tenant> <group> <roles>", with roles joined by "|". For example, RulesOf("t",
    // "pa") gives "t grp-pa partner_admin|company_admin|protection_admin", then "t grp-pa-ro …"
    // and "t grp-pa-so dr_support_operator".
    return {tenant + " grp-" + p + " partner_admin|company_admin|protection_admin",
            tenant + " grp-" + p + "-ro readonly_admin|protection_ro_admin",
            tenant + " grp-" + p + "-so dr_support_operator"};
  }
  // Tenant kAdminOnly on its project "pa", with its admin group "grp-pa" alone.
  void AddAdminOnlyTenant(int64_t reg) {
    AddProject("pa");
    // Reader and support-operator fields are left empty, so a pass has to create "grp-pa-ro" and
    // "grp-pa-so" for this tenant and point its row at them.
    AddTenant(reg, {.uuid = kAdminOnly,
                    .project_id = "p-pa",
                    .project_name = "pa",
                    .group_id = "g-a",
                    .group_name = "grp-pa"});
  }
};

TEST_F(ReaderSupportOperatorGroupsTest, CompletesGroupsWritesRulesOnBothProvidersOnce) {
  Provision();
  const int64_t reg = AddRegistration(kReg);
  AddAdminOnlyTenant(reg);
  // Already has all three groups: it counts as complete, yet its rules must still reach both
  // providers.
  AddTenant(reg, {.uuid = kComplete,
                  .project_id = "p-pc",
                  .project_name = "pc",
                  .group_id = "g1",
                  .group_name = "grp-pc",
                  .reader_id = "g2",
                  .reader_name = "grp-pc-ro",
                  .so_id = "g3",
                  .so_name = "grp-pc-so"});
  // No admin group: the pass skips it, which both raises tenants_skipped and makes the result
  // incomplete.
  AddTenant(reg, {.uuid = kNoName, .project_id = "p-pd", .project_name = "pd"});
  auto r = NewReaderSupportOperatorGroups(deps());
  // Drains the record of mutating calls made by setup, so the check after the second pass sees
  // only that pass's calls.
  MutatingCalls();

  auto run = Run(*r);
  ASSERT_OK(run.error);
  const auto& res = Result<ReaderSupportOperatorGroupsResult>(run);
  EXPECT_EQ(res.reader_groups_created, 1);
  EXPECT_EQ(res.support_operator_groups_created, 1);
  EXPECT_EQ(res.tenants_already_complete, 1);
  EXPECT_EQ(res.tenants_skipped, 1);
  // One registration with two providers set gives 2, one for the global provider and one for the
  // datacenter's.
  EXPECT_EQ(res.idp_mappings_refreshed, 2);
  EXPECT_TRUE(res.tenant_failures.empty());
  EXPECT_TRUE(res.idp_mapping_failures.empty());
  // The tenant without an admin group keeps the pass incomplete.
  EXPECT_TRUE(ResultIsIncomplete(run.step.result));

  // Pointers reads "admin id|admin name|reader id|reader name|so id|so name". The new groups' ids
  // are not known in advance, so they are matched as any non-empty text.
  EXPECT_THAT(Pointers(kAdminOnly),
              ::testing::MatchesRegex("g-a\\|grp-pa\\|[^|]+\\|grp-pa-ro\\|[^|]+\\|grp-pa-so"));
  EXPECT_EQ(GroupsNamed("grp-pa-ro"), 1);
  EXPECT_EQ(GroupsNamed("grp-pa-so"), 1);
  std::vector<std::string> want = RulesOf(kAdminOnly, "pa");
  for (auto& rule : RulesOf(kComplete, "pc")) want.push_back(rule);
  // Both providers must hold six rules: three for the tenant healed now and three for the tenant
  // that was already complete.
  for (const char* idp : {testing::kGlobalIDP, testing::kDCIDP}) {
    EXPECT_THAT(Rules(idp), UnorderedElementsAreArray(want)) << idp;
  }

  // Healed: the second pass reads and writes nothing new.
  MutatingCalls();
  auto again = Run(*r);
  ASSERT_OK(again.error);
  // kAdminOnly was completed by the first pass, so both tenants now count as complete.
  EXPECT_EQ(Result<ReaderSupportOperatorGroupsResult>(again).tenants_already_complete, 2);
  // Still 2 although nothing is written: the count tracks providers handled, and rules already in
  // place are not rewritten, as the empty call list below shows.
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
  // Empty global provider and only a datacenter provider; the global provider must stay without
  // rules.
  const int64_t reg = AddRegistration(kReg, "", testing::kDCIDP);
  AddAdminOnlyTenant(reg);
  AddProject("pb");
  AddTenant(reg, {.uuid = kBusy,
                  .project_id = "p-pb",
                  .project_name = "pb",
                  .group_id = "g-b",
                  .group_name = "grp-pb"});
  // Holds kBusy's tenant lock for the whole test, as a running task would, so the pass cannot take
  // it.
  auto task = TryLockTenant(*uuidx::UUID::Parse(kBusy));
  ASSERT_TRUE(task.has_value());

  auto run = Run(*NewReaderSupportOperatorGroups(deps()));
  ASSERT_OK(run.error);
  const auto& res = Result<ReaderSupportOperatorGroupsResult>(run);
  EXPECT_EQ(res.tenants_skipped, 1);
  // Only kAdminOnly gets groups; kBusy's count is 1 in tenants_skipped instead.
  EXPECT_EQ(res.reader_groups_created, 1);
  // 1, not 2, because only the datacenter provider is set on this registration.
  EXPECT_EQ(res.idp_mappings_refreshed, 1);
  EXPECT_TRUE(ResultIsIncomplete(run.step.result));
  // Admin pointers as seeded and the four reader and support-operator fields still empty.
  EXPECT_EQ(Pointers(kBusy), "g-b|grp-pb||||");
  EXPECT_EQ(GroupsNamed("grp-pb-ro"), 0);
  // The provider holds only kAdminOnly's rules; kBusy's rules are left for its task to write.
  EXPECT_THAT(Rules(testing::kDCIDP), UnorderedElementsAreArray(RulesOf(kAdminOnly, "pa")));
  EXPECT_THAT(Rules(testing::kGlobalIDP), ::testing::IsEmpty());
}

// A tenant deprovisioned between the pass's first listing and its listing under the locks gets
// neither groups nor rules; the tenant beside it gets both.
TEST_F(ReaderSupportOperatorGroupsTest, ATenantGoneBetweenTheListingsGetsNothing) {
  Provision();
  const int64_t reg = AddRegistration(kReg);
  AddAdminOnlyTenant(reg);
  // Each case adds its own tenant to the same registration, and the rows and groups of earlier
  // cases stay in place.
  struct Case {
    const char* label;
    const char* uuid;
    const char* project;
    std::string change;  // the deprovisioning, on the tenant's row
  };
  const Case cases[] = {
      {"deprovisioning", "77777777-7777-4777-8777-777777777771", "pb",
       "UPDATE tenants SET status = 'deprovisioning'"},
      {"soft-deleted", "77777777-7777-4777-8777-777777777772", "pc",
       "UPDATE tenants SET status = 'soft_deleted'"},
      {"row deleted", "77777777-7777-4777-8777-777777777773", "pd", "DELETE FROM tenants"},
  };
  // The passes accumulate: by the third case, the tenants of the first two are non-live and
  // kAdminOnly has been complete since the first pass.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string p = c.project;
    AddProject(p);
    AddTenant(reg, {.uuid = c.uuid,
                    .project_id = "p-" + p,
                    .project_name = p,
                    .group_id = "g-" + p,
                    .group_name = "grp-" + p});
    bool stepped = false;
    // The step turns a tenant that was live at the first listing into a deprovisioning,
    // soft-deleted or deleted one before the listing taken under the locks.
    AfterFirstListingDatabase store(Database(), [&] {
      stepped = true;
      EXPECT_OK(db().Exec(c.change + " WHERE uuid = '" + c.uuid + "'"));
    });
    Deps d = deps();
    // Only this pass reads through the wrapper; the test's own checks below read the real database
    // directly.
    d.db = Borrowed<database::Database>(store);

    auto run = Run(*NewReaderSupportOperatorGroups(d));
    ASSERT_OK(run.error);
    // Confirms the step really ran between the listings, so the case tested what its label says.
    EXPECT_TRUE(stepped);
    EXPECT_TRUE(Result<ReaderSupportOperatorGroupsResult>(run).tenant_failures.empty());
    EXPECT_EQ(GroupsNamed("grp-" + p + "-ro"), 0);
    EXPECT_EQ(GroupsNamed("grp-" + p + "-so"), 0);
    // For the deleted row this count is trivially 0; for the other two cases it proves the row
    // gained no reader or support-operator pointer.
    EXPECT_EQ(Value("SELECT count(*) FROM tenants WHERE uuid = '" + std::string(c.uuid) +
                    "' AND (reader_group_id <> '' OR support_operator_group_id <> '')"),
              "0");
    // Stays 1 in every case: the first pass creates the group and the later passes find kAdminOnly
    // complete, so no duplicate appears.
    EXPECT_EQ(GroupsNamed("grp-pa-ro"), 1);
    for (const char* idp : {testing::kGlobalIDP, testing::kDCIDP}) {
      // No earlier case's tenant gained rules on a later pass either, because each of them is
      // non-live at that pass's first listing.
      EXPECT_THAT(Rules(idp), UnorderedElementsAreArray(RulesOf(kAdminOnly, "pa"))) << idp;
    }
  }
}

}  // namespace
}  // namespace reconcile
