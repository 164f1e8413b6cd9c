/*
 * Runs the config store against PostgreSQL through the PgTest fixture, checking results both
 * through the store and with raw SQL on zv_config. Several tests begin by asserting an empty
 * table, so each starts with no row. The cases cover reads on an empty table, rows made by writers
 * that leave domain_id unset, the one-row rule across repeated and concurrent upserts, which
 * column groups each writer leaves untouched, the stored JSON forms, and the domain-scoped admin
 * group update. A core::Error tests false on success.
 */
#include "connector/internal/database/repository/config_store.h"

#include <gtest/gtest.h>

#include <thread>

#include "connector/internal/database/sentinels.h"
#include "testing/error_matchers.h"
#include "testing/pg/temp_database.h"

namespace repository {
namespace {

using database::ZarnVeltConfiguration;

class ConfigStoreTest : public tmtest::PgTest {
 protected:
  database::ZarnVeltConfigStore& Store() { return Database().ZarnVeltConfigStore(); }
  database::Executor& Ex() { return *pool(); }
  // Reads through db() rather than the store, so tests see the stored text, such as raw JSON,
  // before any parsing.
  std::string Value(const std::string& sql) { return db().QueryValue(sql).value(); }
};

TEST_F(ConfigStoreTest, EmptyTableReportsNotFoundEverywhere) {
  // An empty table is not found both for Get and for each single-column getter.
  EXPECT_EQ(Store().Get(ctx(), Ex()).error(), database::kConfigurationNotFound);
  struct Case {
    core::Error err;
    std::string text;
  };
  const Case cases[] = {
      {Store().GetVAProjectID(ctx(), Ex()).error(),
       "failed to get VA project id: configuration not found"},
      {Store().GetDefaultStoragePolicyID(ctx(), Ex()).error(),
       "failed to get default storage policy id: configuration not found"},
      {Store().GetVAFlavorID(ctx(), Ex()).error(),
       "failed to get VA flavor id: configuration not found"},
      {Store().GetVANetworkIDs(ctx(), Ex()).error(),
       "failed to get VA network ids: configuration not found"},
  };
  // core::Is checks that the sentinel survives each getter's wrap, so callers can still match it.
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.text(), c.text);
    EXPECT_TRUE(core::Is(c.err, database::kConfigurationNotFound)) << c.text;
  }
  // Updating the partner groups of no row changes nothing and succeeds.
  database::PartnerGroupsJSON groups;
  groups.groups["p"] = {"a", "r"};
  EXPECT_FALSE(Store().UpdatePartnerGroupIDs(ctx(), Ex(), groups));
  // UpdatePartnerGroupIDs is a plain UPDATE, not an upsert, so no row appears.
  EXPECT_EQ(Value("SELECT count(*) FROM zv_config"), "0");
}

TEST_F(ConfigStoreTest, VADeploymentSettingsAloneDoNotMakeAConfiguration) {
  ASSERT_FALSE(Store().UpsertVADeploymentConfig(ctx(), Ex(), "flavor-1",
                                                std::vector<std::string>{"net-b", "net-a"}));
  // The row now exists but domain_id is unset, so Get still reports not found while the field
  // getters read the row.
  EXPECT_EQ(Store().Get(ctx(), Ex()).error(), database::kConfigurationNotFound);
  EXPECT_EQ(*Store().GetVAFlavorID(ctx(), Ex()), "flavor-1");
  EXPECT_EQ(*Store().GetVANetworkIDs(ctx(), Ex()), (std::vector<std::string>{"net-b", "net-a"}));
  // default_storage_policy_id is NULL in such a row and reads as the empty text.
  EXPECT_EQ(*Store().GetDefaultStoragePolicyID(ctx(), Ex()), "");

  struct Case {
    std::optional<std::vector<std::string>> ids;
    std::string stored;
  };
  const Case cases[] = {
      {std::vector<std::string>{}, "[]"},
      {std::nullopt, "null"},
  };
  // Each case overwrites the same row. An empty list and an absent one are stored differently yet
  // both read back empty.
  for (const auto& c : cases) {
    ASSERT_FALSE(Store().UpsertVADeploymentConfig(ctx(), Ex(), "", c.ids));
    EXPECT_EQ(Value("SELECT va_network_ids FROM zv_config"), c.stored);
    EXPECT_TRUE(Store().GetVANetworkIDs(ctx(), Ex())->empty());
    EXPECT_EQ(*Store().GetVAFlavorID(ctx(), Ex()), "");  // an empty flavor is written too
  }

  // Corrupts the column directly to reach the unmarshal path; rfind(prefix, 0) == 0 tests that the
  // message starts with that prefix.
  ASSERT_FALSE(db().Exec("UPDATE zv_config SET va_network_ids = 'not json'"));
  EXPECT_EQ(Store()
                .GetVANetworkIDs(ctx(), Ex())
                .error()
                .text()
                .rfind("failed to unmarshal VA network ids: ", 0),
            0u);
}

TEST_F(ConfigStoreTest, UpsertsKeepOneRowAndLeaveOtherColumnGroupsAlone) {
  ZarnVeltConfiguration first;
  first.domain_id = "dom-1";
  first.domain_name = "domain one";
  first.default_storage_policy_id = "sp-1";
  first.default_storage_policy_name = "policy one";
  first.va_project_id = "proj-1";
  first.va_project_name = "va one";
  first.domain_admin_group_id = "admins-1";
  first.va_flavor_id = "ignored";  // not written by this upsert
  ASSERT_FALSE(Store().UpsertConfiguration(ctx(), Ex(), first));
  ASSERT_FALSE(
      Store().UpsertVADeploymentConfig(ctx(), Ex(), "flavor-1", std::vector<std::string>{"net-1"}));
  database::PartnerGroupsJSON groups;
  groups.groups["partner-b"] = {"admin-b", "reader-b"};
  groups.groups["partner-a"] = {"admin-a", ""};
  ASSERT_FALSE(Store().UpdatePartnerGroupIDs(ctx(), Ex(), groups));
  // Keys come back sorted, partner-a first, although partner-b was added first, and the empty
  // reader id is kept as an empty string.
  EXPECT_EQ(Value("SELECT partner_group_ids FROM zv_config"),
            R"({"partner-a":{"admin_group_id":"admin-a","reader_group_id":""},)"
            R"("partner-b":{"admin_group_id":"admin-b","reader_group_id":"reader-b"}})");
  // Saved to show that the second UpsertConfiguration leaves created_at alone.
  std::string created = Value("SELECT created_at::text FROM zv_config");

  // A copy of first, so only domain_id, domain_name and va_project_name differ from what is
  // stored.
  ZarnVeltConfiguration second = first;
  second.domain_id = "dom-2";
  second.domain_name = "domain two";
  second.va_project_name = "va two";
  ASSERT_FALSE(Store().UpsertConfiguration(ctx(), Ex(), second));
  // Replaces the policy id alone; the expectations below show its name stays "policy one".
  ASSERT_FALSE(Store().UpsertStoragePolicyID(ctx(), Ex(), "sp-2"));

  EXPECT_EQ(Value("SELECT count(*) FROM zv_config"), "1");
  auto got = Store().Get(ctx(), Ex());
  ASSERT_OK(got);
  EXPECT_EQ(got->domain_id, "dom-2");
  EXPECT_EQ(got->domain_name, "domain two");
  EXPECT_EQ(got->va_project_name, "va two");
  EXPECT_EQ(got->default_storage_policy_id, "sp-2");
  EXPECT_EQ(got->default_storage_policy_name, "policy one");
  EXPECT_EQ(got->domain_admin_group_id, "admins-1");
  // Flavor and networks come from UpsertVADeploymentConfig and survive both later
  // UpsertConfiguration calls.
  EXPECT_EQ(got->va_flavor_id, "flavor-1");
  EXPECT_EQ(got->va_network_ids.values, std::vector<std::string>{"net-1"});
  EXPECT_EQ(got->partner_group_ids, groups);
  EXPECT_EQ(Value("SELECT created_at::text FROM zv_config"), created);
  EXPECT_EQ(*Store().GetVAProjectID(ctx(), Ex()), "proj-1");

  // An empty group map is stored as the empty text and reads back as no groups.
  ASSERT_FALSE(Store().UpdatePartnerGroupIDs(ctx(), Ex(), {}));
  EXPECT_EQ(Value("SELECT partner_group_ids FROM zv_config"), "");
  EXPECT_TRUE(Store().Get(ctx(), Ex())->partner_group_ids.groups.empty());

  // A scan failure in Get is reported under the execute message.
  ASSERT_FALSE(db().Exec("UPDATE zv_config SET partner_group_ids = '{broken'"));
  EXPECT_EQ(
      Store().Get(ctx(), Ex()).error().text().rfind("failed to execute query to get config: ", 0),
      0u);
}

// Each writer sets only its own columns: a change of another column made in between stays.
TEST_F(ConfigStoreTest, UpsertColumnsWritesOnlyTheColumnsSet) {
  database::ZarnVeltConfigColumns none;
  // With no column set, no statement runs, so no row appears.
  ASSERT_FALSE(Store().UpsertColumns(ctx(), Ex(), none));
  EXPECT_EQ(Value("SELECT count(*) FROM zv_config"), "0");

  database::ZarnVeltConfigColumns domain;
  domain.domain_id = "d-1";
  domain.domain_name = "zv";
  domain.domain_admin_group_id = "g-1";
  ASSERT_FALSE(Store().UpsertColumns(ctx(), Ex(), domain));
  // A storage policy write between two UpsertColumns calls, which the project write must not
  // overwrite.
  ASSERT_FALSE(Store().UpsertStoragePolicyID(ctx(), Ex(), "sp-operator"));
  database::ZarnVeltConfigColumns project;
  project.va_project_id = "p-1";
  project.va_project_name = "va";
  ASSERT_FALSE(Store().UpsertColumns(ctx(), Ex(), project));

  auto cfg = Store().Get(ctx(), Ex());
  ASSERT_TRUE(cfg.ok()) << cfg.error().text();
  EXPECT_EQ(cfg->domain_id, "d-1");
  EXPECT_EQ(cfg->domain_name, "zv");
  EXPECT_EQ(cfg->domain_admin_group_id, "g-1");
  EXPECT_EQ(cfg->va_project_id, "p-1");
  EXPECT_EQ(cfg->va_project_name, "va");
  EXPECT_EQ(cfg->default_storage_policy_id, "sp-operator");
  // No writer in this test sets the name, and Get reads it as the empty text.
  EXPECT_EQ(cfg->default_storage_policy_name, "");

  database::ZarnVeltConfigColumns policy;
  policy.default_storage_policy_id = "sp-2";
  policy.default_storage_policy_name = "gold";
  // Setting both policy columns replaces the operator's id but leaves the project columns as they
  // were.
  ASSERT_FALSE(Store().UpsertColumns(ctx(), Ex(), policy));
  cfg = Store().Get(ctx(), Ex());
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->default_storage_policy_id, "sp-2");
  EXPECT_EQ(cfg->default_storage_policy_name, "gold");
  EXPECT_EQ(cfg->va_project_id, "p-1");
  EXPECT_EQ(Value("SELECT count(*) FROM zv_config"), "1");
}

// Eight writers race to create the row through two different upserts. The shared conflict target
// turns every insert but the first into an update, so none fails and one row remains.
TEST_F(ConfigStoreTest, ConcurrentFirstWritesEndWithOneRow) {
  std::vector<std::thread> writers;
  std::vector<core::Error> errs(8);
  for (size_t i = 0; i < errs.size(); ++i) {
    writers.emplace_back([&, i] {
      // Odd i writes the storage policy; even i writes the VA deployment with an absent network
      // list.
      errs[i] = i % 2 ? Store().UpsertStoragePolicyID(ctx(), Ex(), "sp")
                      : Store().UpsertVADeploymentConfig(ctx(), Ex(), "f", std::nullopt);
    });
  }
  for (auto& t : writers) t.join();
  for (const auto& e : errs) EXPECT_FALSE(e) << e.text();
  EXPECT_EQ(Value("SELECT count(*) FROM zv_config"), "1");
}

}  // namespace
}  // namespace repository

namespace repository {
namespace {

// The domain admin group's writer touches its own column of the row of its domain only.
TEST_F(ConfigStoreTest, DomainAdminGroupIDChangesOnlyItsColumnOfItsDomain) {
  // Never inserts: on an empty table it reports not found and creates no row.
  EXPECT_EQ(Store().UpdateDomainAdminGroupID(ctx(), Ex(), "dom-1", "g-1"),
            database::kConfigurationNotFound);
  EXPECT_EQ(Value("SELECT count(*) FROM zv_config"), "0");

  ZarnVeltConfiguration cfg;
  cfg.domain_id = "dom-1";
  cfg.domain_name = "domain one";
  cfg.va_project_id = "proj-1";
  cfg.va_project_name = "va one";
  cfg.domain_admin_group_id = "g-old";
  ASSERT_FALSE(Store().UpsertConfiguration(ctx(), Ex(), cfg));
  ASSERT_FALSE(Store().UpsertStoragePolicyID(ctx(), Ex(), "sp-1"));
  // A snapshot of the other columns, compared after the update to show that they did not change.
  const std::string before = Value(
      "SELECT domain_name || '|' || va_project_name || '|' || default_storage_policy_id "
      "FROM zv_config");

  // A different domain_id matches nothing and leaves the stored group as it was.
  EXPECT_EQ(Store().UpdateDomainAdminGroupID(ctx(), Ex(), "dom-other", "g-new"),
            database::kConfigurationNotFound);
  EXPECT_EQ(Value("SELECT domain_admin_group_id FROM zv_config"), "g-old");

  ASSERT_FALSE(Store().UpdateDomainAdminGroupID(ctx(), Ex(), "dom-1", "g-new"));
  EXPECT_EQ(Value("SELECT domain_admin_group_id FROM zv_config"), "g-new");
  EXPECT_EQ(Value("SELECT domain_name || '|' || va_project_name || '|' || "
                  "default_storage_policy_id FROM zv_config"),
            before);
}

}  // namespace
}  // namespace repository
