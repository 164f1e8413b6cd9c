#include "connector/internal/reconcile/domain_admin_group.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "connector/internal/database/config_row_lock.h"
#include "connector/internal/reconcile/errors.h"
#include "connector/internal/reconcile/retrofit_fixture_test.h"
#include "testing/eventually.h"

namespace reconcile {
namespace {

class DomainAdminGroupTest : public testing::RetrofitTest {
 protected:
  // The four domain assignments the group must hold.
  std::vector<clusterfake::KeystoneResources::Assignment> Wanted(const std::string& group) {
    std::vector<clusterfake::KeystoneResources::Assignment> out;
    for (const char* role : {"domain_admin", "image_upload"}) {
      for (bool inherited : {false, true}) {
        out.push_back({"domains", env().domain_id, "groups", group, env().RoleID(role), inherited});
      }
    }
    return out;
  }
  std::vector<clusterfake::KeystoneResources::Assignment> Held(const std::string& group) {
    std::vector<clusterfake::KeystoneResources::Assignment> out;
    for (const auto& a : env().cluster.identity().Assignments()) {
      if (a.actor_id == group) out.push_back(a);
    }
    return out;
  }
};

// A row without the id, or with the id of a group that is gone, gets the group found or made
// by name; only the id column of the row changes. A second run only reads.
TEST_F(DomainAdminGroupTest, HealsTheGroupAndItsIdThenOnlyReads) {
  struct Case {
    const char* label;
    std::string stored;
  };
  for (const Case& c :
       {Case{"no stored id", ""}, Case{"a stored id of a deleted group", "g-gone"}}) {
    SCOPED_TRACE(c.label);
    ASSERT_OK(db().Exec("DELETE FROM zv_config"));
    Provision();
    ASSERT_OK(db().Exec("UPDATE zv_config SET domain_admin_group_id = '" + c.stored + "'"));
    auto r = NewDomainAdminGroup(deps());

    auto run = Run(*r);
    ASSERT_OK(run.error);
    const auto& res = Result<DomainAdminGroupResult>(run);
    EXPECT_EQ(res.domain_id, env().domain_id);
    EXPECT_EQ(res.group_name, "domain-admin");
    EXPECT_EQ(GroupsNamed("domain-admin"), 1);
    EXPECT_THAT(Held(res.group_id), ::testing::UnorderedElementsAreArray(Wanted(res.group_id)));
    EXPECT_EQ(Value("SELECT domain_admin_group_id || '|' || va_project_name FROM zv_config"),
              res.group_id + "|va");
    EXPECT_FALSE(ResultIsIncomplete(run.step.result));

    MutatingCalls();
    auto again = Run(*r);
    ASSERT_OK(again.error);
    EXPECT_EQ(Result<DomainAdminGroupResult>(again).group_id, res.group_id);
    EXPECT_THAT(MutatingCalls(), ::testing::IsEmpty());
  }
}

// A group whose roles were taken away is given them again under its stored id.
TEST_F(DomainAdminGroupTest, AStoredGroupMissingARoleGetsItBack) {
  Provision();
  const std::string g = env().cluster.identity().Add(
      "groups", {{"name", "domain-admin"}, {"domain_id", env().domain_id}});
  ASSERT_OK(db().Exec("UPDATE zv_config SET domain_admin_group_id = '" + g + "'"));
  auto run = Run(*NewDomainAdminGroup(deps()));
  ASSERT_OK(run.error);
  EXPECT_EQ(Result<DomainAdminGroupResult>(run).group_id, g);
  EXPECT_THAT(Held(g), ::testing::UnorderedElementsAreArray(Wanted(g)));
}

// The pass reads and writes the row under the lock of its writers: while another writer holds
// it, the pass waits, and it decides on the row as that writer left it (here: the group the
// writer stored, which the pass completes instead of storing another).
TEST_F(DomainAdminGroupTest, WaitsForAnotherWriterOfTheRowAndReadsWhatItStored) {
  Provision();
  auto r = NewDomainAdminGroup(deps());
  StepRun run;
  std::jthread pass;  // declared first: joined after the lock below is released
  auto held = database::LockConfigRow(cctx());
  ASSERT_OK(held);
  std::optional<database::ConfigRowHeld> writer(std::move(*held));
  MutatingCalls();
  pass = std::jthread([&] { run = Run(*r); });
  ASSERT_TRUE(tmtest::Eventually([] { return database::ConfigRowLockWaiting() == 1; },
                                 std::chrono::seconds(30)));
  EXPECT_THAT(MutatingCalls(), ::testing::IsEmpty());
  const std::string g = env().cluster.identity().Add(
      "groups", {{"name", "domain-admin"}, {"domain_id", env().domain_id}});
  ASSERT_OK(db().Exec("UPDATE zv_config SET domain_admin_group_id = '" + g + "'"));
  writer.reset();
  pass.join();

  ASSERT_OK(run.error);
  EXPECT_EQ(Result<DomainAdminGroupResult>(run).group_id, g);
  EXPECT_EQ(GroupsNamed("domain-admin"), 1);
  EXPECT_THAT(Held(g), ::testing::UnorderedElementsAreArray(Wanted(g)));
  EXPECT_EQ(Value("SELECT domain_admin_group_id FROM zv_config"), g);
}

}  // namespace
}  // namespace reconcile
