#include "connector/internal/reconcile/domain_scoped_role_cleanup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "connector/internal/reconcile/retrofit_fixture_test.h"

namespace reconcile {
namespace {

using Assignment = clusterfake::KeystoneResources::Assignment;
using ::testing::UnorderedElementsAre;

class DomainScopedRoleCleanupTest : public testing::RetrofitTest {
 protected:
  std::string AddDomainRole(const std::string& name, const std::string& domain) {
    return env().cluster.identity().Add("roles", {{"name", name}, {"domain_id", domain}});
  }
  std::string AddGroup(const std::string& name) {
    return env().cluster.identity().Add("groups", {{"name", name}, {"domain_id", env().domain_id}});
  }
  std::vector<Assignment> Of(const std::string& role) {
    std::vector<Assignment> out;
    for (const auto& a : env().cluster.identity().Assignments()) {
      if (a.role_id == role) out.push_back(a);
    }
    return out;
  }
  void Assign(Assignment a) { env().cluster.identity().Assign(std::move(a)); }
};

// Both assignments move to the global role with their inheritance, the stale role goes, a role
// of that name in another domain stays; the second run changes nothing.
TEST_F(DomainScopedRoleCleanupTest, MovesDirectAndInheritedAssignmentsThenDeletesTheRole) {
  Provision();
  const std::string d = env().domain_id;
  const std::string other = env().cluster.identity().Add("domains", {{"name", "elsewhere"}});
  const std::string stale = AddDomainRole("project_reader", d);
  const std::string foreign = AddDomainRole("project_reader", other);
  const std::string g = AddGroup("grp-a-ro");
  const std::string p = AddProject("a");
  Assign({"projects", p, "groups", g, stale, false});
  Assign({"domains", d, "groups", g, stale, true});
  Assign({"projects", p, "groups", g, foreign, false});
  auto r = NewDomainScopedRoleCleanup(deps());

  auto run = Run(*r);
  ASSERT_OK(run.error);
  const auto& res = Result<DomainScopedRoleCleanupResult>(run);
  EXPECT_EQ(res.domain_id, d);
  EXPECT_THAT(res.deleted_roles, ::testing::ElementsAre("project_reader (" + stale + ")"));
  EXPECT_EQ(res.migrated_assignments, 2);
  EXPECT_TRUE(res.failures.empty());
  const std::string global = env().RoleID("project_reader");
  EXPECT_THAT(Of(global),
              UnorderedElementsAre(Assignment{"projects", p, "groups", g, global, false},
                                   Assignment{"domains", d, "groups", g, global, true}));
  EXPECT_FALSE(env().cluster.identity().Get("roles", stale).has_value());
  EXPECT_TRUE(env().cluster.identity().Get("roles", foreign).has_value());
  EXPECT_EQ(Of(foreign).size(), 1u);

  MutatingCalls();
  auto again = Run(*r);
  ASSERT_OK(again.error);
  EXPECT_EQ(again.step.result->Json().dump(),
            R"({"domain_id":")" + d + R"(","migrated_assignments":0})");
  EXPECT_THAT(MutatingCalls(), ::testing::IsEmpty());
}

// An assignment the pass cannot re-create (here: on the system) keeps the role; the ones before
// it stay re-created and the role is named in the failures.
TEST_F(DomainScopedRoleCleanupTest, AnUnsupportedAssignmentKeepsTheRole) {
  Provision();
  const std::string d = env().domain_id;
  const std::string stale = AddDomainRole("guest_exec", d);
  const std::string empty = AddDomainRole("dr_customer_support", d);
  const std::string g = AddGroup("grp-b");
  const std::string p = AddProject("b");
  Assign({"projects", p, "groups", g, stale, false});
  Assign({"system", "", "users", "u-admin", stale, false});
  Assign({"domains", d, "groups", g, stale, false});

  auto run = Run(*NewDomainScopedRoleCleanup(deps()));
  ASSERT_OK(run.error);
  const auto& res = Result<DomainScopedRoleCleanupResult>(run);
  EXPECT_EQ(res.migrated_assignments, 1);
  EXPECT_THAT(res.deleted_roles, ::testing::ElementsAre("dr_customer_support (" + empty + ")"));
  ASSERT_EQ(res.failures.size(), 1u);
  EXPECT_EQ(res.failures[0], "guest_exec (" + stale +
                                 R"(): unsupported assignment shape (user="u-admin" group="" )"
                                 R"(project="" domain=""); not deleting)");
  EXPECT_TRUE(ResultIsIncomplete(run.step.result));
  EXPECT_TRUE(env().cluster.identity().Get("roles", stale).has_value());
  EXPECT_EQ(Of(stale).size(), 3u);
  const std::string global = env().RoleID("guest_exec");
  EXPECT_THAT(Of(global),
              UnorderedElementsAre(Assignment{"projects", p, "groups", g, global, false}));

  // The kept role is looked at again at every run, and what already moved is not sent again.
  MutatingCalls();
  auto again = Run(*NewDomainScopedRoleCleanup(deps()));
  ASSERT_OK(again.error);
  EXPECT_EQ(Result<DomainScopedRoleCleanupResult>(again).migrated_assignments, 0);
  EXPECT_THAT(MutatingCalls(), ::testing::IsEmpty());
  EXPECT_TRUE(env().cluster.identity().Get("roles", stale).has_value());
}

}  // namespace
}  // namespace reconcile
