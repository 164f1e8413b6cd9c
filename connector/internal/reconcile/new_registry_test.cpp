#include "connector/internal/reconcile/new_registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connector/internal/reconcile/errors.h"
#include "connector/internal/reconcile/fakes_test.h"
#include "connector/internal/reconcile/load_configuration.h"
#include "testing/error_matchers.h"
#include "testing/pg/temp_database.h"

namespace reconcile {
namespace {

const std::vector<std::string> kNineNames = {
    "domain-admin-group", "domain-scoped-role-cleanup",     "tenant-group-backfill",
    "image-upload",       "reader-support-operator-groups", "partner-access",
    "global-idp",         "self-service-portal-url",        "admin-panel-url"};

class NewRegistryTest : public tmtest::PgTest {
 protected:
  Deps MakeDeps() {
    Deps deps;
    deps.db = testing::Borrowed<database::Database>(Database());
    deps.config_store = testing::Borrowed(Database().ZarnVeltConfigStore());
    return deps;
  }
  core::Error Provision() {
    database::ZarnVeltConfiguration cfg;
    cfg.domain_id = "d-1";
    cfg.domain_name = "zv";
    cfg.va_project_id = "p-1";
    cfg.va_project_name = "va";
    return Database().ZarnVeltConfigStore().UpsertConfiguration(ctx(), *pool(), cfg);
  }
};

TEST_F(NewRegistryTest, NineSlotsInRunOrder) {
  auto registry = NewRegistry(MakeDeps(), {});
  std::vector<std::string> names;
  for (const auto& r : registry->All()) names.push_back(r->Name());
  EXPECT_EQ(names, kNineNames);
}

TEST_F(NewRegistryTest, BootRunSkipsEveryStepAndRecordsNothing) {
  struct Case {
    const char* label;
    std::function<core::Error()> setup;
    std::string reason;
  };
  const Case cases[] = {
      {"no configuration row", [] { return core::Error(); },
       "zarn velt domain has not been provisioned yet"},
      {"a row without a domain",
       [&] {
         return Database().ZarnVeltConfigStore().UpsertVADeploymentConfig(ctx(), *pool(), "f",
                                                                          std::nullopt);
       },
       "zarn velt domain has not been provisioned yet"},
      {"a provisioned domain", [&] { return Provision(); }, "not available yet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_OK(db().Exec("DELETE FROM zv_config"));
    ASSERT_OK(c.setup());
    auto registry = NewRegistry(MakeDeps(), {});
    auto history = NewHistoryRepo(MakeDeps().db);

    for (int boot = 0; boot < 2; ++boot) {
      auto steps = registry->RunPending(ctx(), *history);
      ASSERT_EQ(steps.size(), kNineNames.size());
      for (size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(steps[i].name, kNineNames[i]);
        EXPECT_EQ(steps[i].status, StepStatus::kSkipped);
        EXPECT_EQ(steps[i].reason, c.reason);
        EXPECT_EQ(steps[i].result, nullptr);
      }
      EXPECT_EQ(Value("SELECT count(*) FROM reconcile_history"), "0");
    }
    for (const auto& step : registry->RunAll(ctx())) {
      EXPECT_EQ(step.status, StepStatus::kSkipped);
      EXPECT_EQ(step.reason, c.reason);
    }
  }
}

TEST_F(NewRegistryTest, ConfigurationLoadFailureIsNamed) {
  auto [ended, cancel] = core::WithCancel(ctx());
  cancel();
  auto cfg = LoadConfiguration(ended, MakeDeps());
  EXPECT_THAT(
      cfg, tmtest::ErrorTextIs(::testing::StartsWith("failed to load zarn velt configuration: ")));
  EXPECT_THAT(cfg, ::testing::Not(tmtest::ErrorIs(kDomainNotProvisioned)));

  ASSERT_OK(Provision());
  auto loaded = LoadConfiguration(ctx(), MakeDeps());
  ASSERT_OK(loaded);
  EXPECT_EQ(loaded->domain_id, "d-1");
}

}  // namespace
}  // namespace reconcile
