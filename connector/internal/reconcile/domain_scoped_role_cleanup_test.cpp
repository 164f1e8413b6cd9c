#include "connector/internal/reconcile/domain_scoped_role_cleanup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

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

// A twin on the global role that goes between the pass's first look and the deletion (taken
// away when the stale role's assignments are listed again) keeps the stale role, which is named
// in the failures; the next pass re-creates the twin and deletes the role.
TEST_F(DomainScopedRoleCleanupTest, ATwinGoneBeforeTheDeletionKeepsTheRole) {
  Provision();
  const std::string d = env().domain_id;
  const std::string stale = AddDomainRole("guest_exec", d);
  const std::string g = AddGroup("grp-c");
  const std::string p = AddProject("c");
  Assign({"projects", p, "groups", g, stale, false});
  const std::string global = env().RoleID("guest_exec");
  const Assignment twin{"projects", p, "groups", g, global, false};
  // The listings of the stale role's assignments; the second one is the look before the
  // deletion.
  auto listings = std::make_shared<std::atomic<int>>(0);
  auto identity = env().cluster.identity();
  env().cluster.keystone().server().Intercept([=](server::Handler next) -> server::Handler {
    return [=](server::Request& req) mutable {
      if (req.method == "GET" && req.path == "/v3/role_assignments" &&
          req.query.find("role.id=" + stale) != std::string::npos && ++*listings == 2) {
        identity.Unassign(twin);
      }
      return next(req);
    };
  });
  auto r = NewDomainScopedRoleCleanup(deps());

  auto run = Run(*r);
  ASSERT_OK(run.error);
  const auto& res = Result<DomainScopedRoleCleanupResult>(run);
  EXPECT_EQ(*listings, 2);
  EXPECT_EQ(res.migrated_assignments, 1);
  EXPECT_THAT(res.deleted_roles, ::testing::IsEmpty());
  ASSERT_EQ(res.failures.size(), 1u);
  EXPECT_EQ(res.failures[0], "guest_exec (" + stale + "): assignment of " + g + " on " + p +
                                 " has no twin on global role " + global + "; not deleting");
  EXPECT_TRUE(ResultIsIncomplete(run.step.result));
  EXPECT_TRUE(env().cluster.identity().Get("roles", stale).has_value());
  EXPECT_THAT(Of(stale),
              UnorderedElementsAre(Assignment{"projects", p, "groups", g, stale, false}));
  EXPECT_THAT(Of(global), ::testing::IsEmpty());

  auto again = Run(*r);
  ASSERT_OK(again.error);
  EXPECT_THAT(Result<DomainScopedRoleCleanupResult>(again).deleted_roles,
              ::testing::ElementsAre("guest_exec (" + stale + ")"));
  EXPECT_FALSE(env().cluster.identity().Get("roles", stale).has_value());
  EXPECT_THAT(Of(global), UnorderedElementsAre(twin));
}

}  // namespace
}  // namespace reconcile
