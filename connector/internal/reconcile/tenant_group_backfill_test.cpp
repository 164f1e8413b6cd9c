/*
 * Tests the tenant-group backfill pass against the fixture's fake cluster and database. Each test
 * provisions a domain and adds registrations, projects and tenant rows. It then runs the pass,
 * either directly through Run or as one step of the registry's RunPending. It checks the result
 * counters, each tenant's pointer string and how many groups of each name the cluster holds.
 * Follow-up runs in the same test check that a second pass changes nothing, and that after a
 * refused create (made by intercepting the group endpoint) the next pass heals the tenant without
 * duplicates.
 */
#include "connector/internal/reconcile/tenant_group_backfill.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>

#include "connector/internal/reconcile/errors.h"
#include "connector/internal/reconcile/history.h"
#include "connector/internal/reconcile/new_registry.h"
#include "connector/internal/reconcile/retrofit_fixture_test.h"
#include "connector/internal/reconcile/tenant_lock.h"

namespace reconcile {
namespace {

using namespace testing;  // NOLINT: the fixture's seeds

class TenantGroupBackfillTest : public testing::RetrofitTest {};

TEST_F(TenantGroupBackfillTest, HealsMissingPointersOnceAndASecondRunChangesNothing) {
  Provision();
  const int64_t reg = AddRegistration(kReg);
  AddProject("pa");
  AddProject("pb");
  // The admin group of the half-done tenant exists already and must be found, not duplicated.
  const std::string admin_b =
      env().cluster.identity().Add("groups", {{"name", "grp-pb"}, {"domain_id", env().domain_id}});
  AddTenant(reg, {.uuid = kNone, .project_id = "p-pa", .project_name = "pa"});
  AddTenant(reg, {.uuid = kAdminOnly,
                  .status = "provisioning",
                  .project_id = "p-pb",
                  .project_name = "pb",
                  .group_id = admin_b,
                  .group_name = "grp-pb"});
  AddTenant(reg, {.uuid = kComplete,
                  .project_id = "p-gone",
                  .project_name = "gone",
                  .group_id = "g1",
                  .group_name = "grp-gone",
                  .reader_id = "g2",
                  .reader_name = "grp-gone-ro",
                  .so_id = "g3",
                  .so_name = "grp-gone-so"});
  AddTenant(reg, {.uuid = kNoName, .project_id = "p-x"});
  AddTenant(reg,
            {.uuid = kDisabled, .status = "disabled", .project_id = "p-pa", .project_name = "pa"});
  auto r = NewTenantGroupBackfill(deps());
  MutatingCalls();

  auto run = Run(*r);
  ASSERT_OK(run.error);
  const auto& res = Result<TenantGroupBackfillResult>(run);
  EXPECT_EQ(res.healed, 2);
  EXPECT_EQ(res.already_set, 1);
  ASSERT_EQ(res.skipped.size(), 1u);
  EXPECT_EQ(res.skipped[0].tenant_uuid, kNoName);
  EXPECT_EQ(res.skipped[0].reason, "tenant has no kpx project id/name; cannot heal group pointers");
  EXPECT_TRUE(res.failures.empty());
  EXPECT_FALSE(ResultIsIncomplete(run.step.result));

  for (const char* name :
       {"grp-pa", "grp-pa-ro", "grp-pa-so", "grp-pb", "grp-pb-ro", "grp-pb-so"}) {
    EXPECT_EQ(GroupsNamed(name), 1) << name;
  }
  // Pointers joins the row's admin id, admin name, reader id, reader name, support-operator id and
  // name with '|'. New ids are matched with [^|]+, but kAdminOnly's admin id must be admin_b,
  // which shows the existing group was found rather than made again.
  EXPECT_THAT(Pointers(kNone),
              ::testing::MatchesRegex("[^|]+\\|grp-pa\\|[^|]+\\|grp-pa-ro\\|[^|]+\\|grp-pa-so"));
  EXPECT_THAT(
      Pointers(kAdminOnly),
      ::testing::MatchesRegex(admin_b + "\\|grp-pb\\|[^|]+\\|grp-pb-ro\\|[^|]+\\|grp-pb-so"));
  EXPECT_EQ(Pointers(kComplete), "g1|grp-gone|g2|grp-gone-ro|g3|grp-gone-so");
  // kDisabled shares project "pa" with kNone but keeps five separators with nothing between them.
  EXPECT_EQ(Pointers(kDisabled), "|||||");
  EXPECT_EQ(GroupsNamed("grp-gone"), 0);

  MutatingCalls();
  auto again = Run(*r);
  ASSERT_OK(again.error);
  // kNone and kAdminOnly are now complete and join kComplete, so already_set goes from 1 to 3,
  // healed drops to 0 and no cluster call mutates anything.
  EXPECT_EQ(Result<TenantGroupBackfillResult>(again).healed, 0);
  EXPECT_EQ(Result<TenantGroupBackfillResult>(again).already_set, 3);
  EXPECT_THAT(MutatingCalls(), ::testing::IsEmpty());
  // skipped appears because the no-name tenant is still there; failures is empty and omitted by
  // OmitEmpty.
  EXPECT_EQ(again.step.result->Json().dump(),
            R"({"healed":0,"already_set":3,"skipped":[{"tenant_uuid":")" + std::string(kNoName) +
                R"(","reason":"tenant has no kpx project id/name; cannot heal group pointers"}]})");
}

// The groups are made in the connector's domain with a login scoped to it, never in the
// domain of the daemon's own login.
TEST_F(TenantGroupBackfillTest, WorksWithALoginScopedToTheConnectorsDomain) {
  Provision();
  const int64_t reg = AddRegistration(kReg);
  AddProject("pa");
  AddTenant(reg, {.uuid = kNone, .project_id = "p-pa", .project_name = "pa"});
  // The scope a domain-scoped login is recorded with. Counting it before and after the run shows
  // the pass made exactly one such login.
  const std::string domain_scope = R"({"domain":{"id":")" + env().domain_id + R"("}})";
  auto domain_logins = [&] {
    auto scopes = env().cluster.LoginScopes();
    return std::count(scopes.begin(), scopes.end(), domain_scope);
  };
  const auto before = domain_logins();
  auto run = Run(*NewTenantGroupBackfill(deps()));
  ASSERT_OK(run.error);
  EXPECT_EQ(domain_logins(), before + 1);
  EXPECT_EQ(GroupsNamed("grp-pa"), 1);
}

// A tenant a task holds is left to it; the boot run records the pass as incomplete and runs
// it again at the next boot, which heals the tenant once the task has let go.
TEST_F(TenantGroupBackfillTest, ABusyTenantIsSkippedAndHealedByALaterBoot) {
  Provision();
  const int64_t reg = AddRegistration(kReg);
  AddProject("pa");
  AddTenant(reg, {.uuid = kNone, .project_id = "p-pa", .project_name = "pa"});
  // RunPending runs every pending pass in registry order; the backfill's step is read at index 2
  // of what it returns.
  auto registry = NewRegistry(deps(), {});
  auto history = NewHistoryRepo(deps().db);
  const std::string incomplete =
      "SELECT incomplete FROM reconcile_history WHERE name = 'tenant-group-backfill'";
  {
    // The task's guard lives to the end of the block, so the pass's TryLockTenant fails. The
    // tenant is skipped as "tenant busy", the history flag reads "t" and no group is created.
    auto task = TryLockTenant(*uuidx::UUID::Parse(kNone));
    ASSERT_TRUE(task.has_value());
    auto steps = registry->RunPending(cctx(), *history);
    const auto* res = ResultAs<TenantGroupBackfillResult>(steps[2].result);
    ASSERT_NE(res, nullptr);
    ASSERT_EQ(res->skipped.size(), 1u);
    EXPECT_EQ(res->skipped[0].reason, "tenant busy");
    EXPECT_EQ(Value(incomplete), "t");
    EXPECT_EQ(Pointers(kNone), "|||||");
    EXPECT_EQ(GroupsNamed("grp-pa"), 0);
  }
  // The guard is gone and the history still says incomplete, so RunPending runs the backfill
  // again; it heals the tenant and the flag turns to "f".
  auto steps = registry->RunPending(cctx(), *history);
  EXPECT_EQ(steps[2].status, StepStatus::kOk);
  EXPECT_EQ(Value(incomplete), "f");
  EXPECT_THAT(Pointers(kNone), ::testing::HasSubstr("|grp-pa-so"));
}

// Before Provision there is no domain, so the run is skipped with kDomainNotProvisioned. After it,
// with no registrations, both counters are 0 and both lists are omitted from the JSON.
TEST_F(TenantGroupBackfillTest, NoRegistrationsAndNoDomain) {
  auto r = NewTenantGroupBackfill(deps());
  auto run = Run(*r);
  EXPECT_EQ(run.step.status, StepStatus::kSkipped);
  EXPECT_THAT(run.error, tmtest::ErrorIs(kDomainNotProvisioned));

  Provision();
  run = Run(*r);
  ASSERT_OK(run.error);
  EXPECT_EQ(run.step.result->Json().dump(), R"({"healed":0,"already_set":0})");
}

// One tenant's group create refused by the cluster: an error answer, or a conflict whose group
// cannot be found afterwards.
struct BackfillRefusedCreate {
  const char* name;
  const char* group;  // the group whose create is refused
  // The HTTP status the intercepted create answers with.
  int status;
  const char* error;  // in the tenant's failure
};

class TenantGroupBackfillRefusalTest : public testing::RetrofitTest,
                                       public ::testing::WithParamInterface<BackfillRefusedCreate> {
};

// The refused tenant is a failure and its row keeps the pointers it had (none of the groups
// made before the refusal is written half), the other tenant is healed and the run is
// incomplete; once the cluster accepts the create, the next run heals the failed tenant
// without making a second group of any name.
TEST_P(TenantGroupBackfillRefusalTest, OnlyItsTenantFailsAndTheNextRunHealsIt) {
  const BackfillRefusedCreate& c = GetParam();
  Provision();
  const int64_t reg = AddRegistration(kReg);
  AddProject("pa");
  AddProject("pb");
  const std::string admin_b =
      env().cluster.identity().Add("groups", {{"name", "grp-pb"}, {"domain_id", env().domain_id}});
  AddTenant(reg, {.uuid = kNone, .project_id = "p-pa", .project_name = "pa"});
  AddTenant(reg, {.uuid = kAdminOnly,
                  .project_id = "p-pb",
                  .project_name = "pb",
                  .group_id = admin_b,
                  .group_name = "grp-pb"});
  auto refusing = std::make_shared<std::atomic<bool>>(true);
  env().cluster.keystone().server().Intercept(
      [refusing, group = std::string(c.group), status = c.status](server::Handler next) {
        return [=, next = std::move(next)](server::Request& req) {
          // Only a POST to /v3/groups whose JSON body names the refused group gets the status.
          // Parsing without exceptions yields a discarded value on a bad body, which is_object
          // rejects; every other request goes on to the real handler.
          if (*refusing && req.method == "POST" && req.path == "/v3/groups") {
            auto body = nlohmann::json::parse(req.body, nullptr, false);
            if (body.is_object() && body.contains("group") &&
                body["group"].value("name", "") == group) {
              return server::Response::Text(status, "refused");
            }
          }
          return next(req);
        };
      });
  auto r = NewTenantGroupBackfill(deps());

  auto run = Run(*r);
  ASSERT_OK(run.error);
  const auto& res = Result<TenantGroupBackfillResult>(run);
  EXPECT_EQ(res.healed, 1);
  ASSERT_EQ(res.failures.size(), 1u);
  EXPECT_EQ(res.failures[0].tenant_uuid, kAdminOnly);
  EXPECT_THAT(res.failures[0].error, ::testing::HasSubstr(c.error));
  EXPECT_TRUE(ResultIsIncomplete(run.step.result));
  // The refused tenant's row keeps only the admin pointers it started with. In the
  // support-operator case the reader group was already made on the cluster, but its pointer is not
  // written.
  EXPECT_EQ(Pointers(kAdminOnly), admin_b + "|grp-pb||||");
  EXPECT_THAT(Pointers(kNone),
              ::testing::MatchesRegex("[^|]+\\|grp-pa\\|[^|]+\\|grp-pa-ro\\|[^|]+\\|grp-pa-so"));
  // The refused group never reached the cluster, so the second run must create it, while in the
  // support-operator case it must find the reader group left by the first run.
  EXPECT_EQ(GroupsNamed(c.group), 0);

  refusing->store(false);
  auto again = Run(*r);
  ASSERT_OK(again.error);
  const auto& healed = Result<TenantGroupBackfillResult>(again);
  EXPECT_EQ(healed.healed, 1);
  EXPECT_EQ(healed.already_set, 1);
  EXPECT_TRUE(healed.failures.empty());
  EXPECT_FALSE(ResultIsIncomplete(again.step.result));
  EXPECT_THAT(
      Pointers(kAdminOnly),
      ::testing::MatchesRegex(admin_b + "\\|grp-pb\\|[^|]+\\|grp-pb-ro\\|[^|]+\\|grp-pb-so"));
  for (const char* name : {"grp-pb", "grp-pb-ro", "grp-pb-so"}) {
    EXPECT_EQ(GroupsNamed(name), 1) << name;
  }
}

// The reader create fails with 500 and ends the tenant at its reader step. The support-operator
// create gets a 409, and because no group of that name can then be found, the failure says the
// group exists.
INSTANTIATE_TEST_SUITE_P(
    Refusals, TenantGroupBackfillRefusalTest,
    ::testing::Values(BackfillRefusedCreate{"ServerErrorOnTheReaderGroup", "grp-pb-ro", 500,
                                            "reader: failed to create group"},
                      BackfillRefusedCreate{"ConflictWithoutAGroupOnTheSupportOperatorGroup",
                                            "grp-pb-so", 409,
                                            "support-operator: group \"grp-pb-so\" exists"}),
    [](const ::testing::TestParamInfo<BackfillRefusedCreate>& info) {
      return std::string(info.param.name);
    });

}  // namespace
}  // namespace reconcile
