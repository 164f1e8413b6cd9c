#include "connector/internal/reconcile/new_registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connector/internal/logic/model.h"
#include "connector/internal/reconcile/errors.h"
#include "connector/internal/reconcile/fakes_test.h"
#include "connector/internal/reconcile/load_configuration.h"
#include "connector/internal/reconcile/retrofit_fixture_test.h"
#include "testing/error_matchers.h"
#include "testing/pg/temp_database.h"

namespace reconcile {
namespace {

const std::vector<std::string> kNineNames = {
    "domain-admin-group", "domain-scoped-role-cleanup",     "tenant-group-backfill",
    "image-upload",       "reader-support-operator-groups", "partner-access",
    "global-idp",         "self-service-portal-url",        "admin-panel-url"};

class NewRegistryTest : public testing::RetrofitTest {
 protected:
  Deps MakeDeps() { return deps(); }
  core::Error ProvisionDomain() {
    Provision();
    return core::Error();
  }
};

TEST_F(NewRegistryTest, NineSlotsInRunOrder) {
  auto registry = NewRegistry(MakeDeps(), {});
  std::vector<std::string> names;
  for (const auto& r : registry->All()) names.push_back(r->Name());
  EXPECT_EQ(names, kNineNames);
}

// Until the connector's domain exists every pass is skipped with that reason, at every boot,
// and nothing is recorded, so the next boot runs them all again.
TEST_F(NewRegistryTest, BootRunOnAnUnprovisionedDomainSkipsEveryStepAndRecordsNothing) {
  struct Case {
    const char* label;
    std::function<core::Error()> setup;
  };
  const Case cases[] = {
      {"no configuration row", [] { return core::Error(); }},
      {"a row without a domain",
       [&] {
         return Database().ZarnVeltConfigStore().UpsertVADeploymentConfig(ctx(), *pool(), "f",
                                                                          std::nullopt);
       }},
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
        EXPECT_EQ(steps[i].reason, "zarn velt domain has not been provisioned yet");
        EXPECT_EQ(steps[i].result, nullptr);
      }
      EXPECT_EQ(Value("SELECT count(*) FROM reconcile_history"), "0");
    }
    for (const auto& step : registry->RunAll(ctx())) {
      EXPECT_EQ(step.status, StepStatus::kSkipped) << step.name;
      EXPECT_EQ(step.reason, "zarn velt domain has not been provisioned yet");
    }
  }
}

// On a provisioned domain without registrations every pass finds the cluster in place (or heals
// it): applied at the first boot and recorded, left out at the next; a forced run runs them all.
TEST_F(NewRegistryTest, BootRunOnAProvisionedDomainAppliesEveryStepOnce) {
  ASSERT_OK(ProvisionDomain());
  auto registry = NewRegistry(MakeDeps(), {});
  auto history = NewHistoryRepo(MakeDeps().db);
  for (int boot = 0; boot < 2; ++boot) {
    SCOPED_TRACE("boot " + std::to_string(boot));
    auto steps = registry->RunPending(ctx(), *history);
    ASSERT_EQ(steps.size(), kNineNames.size());
    for (size_t i = 0; i < steps.size(); ++i) {
      EXPECT_EQ(steps[i].name, kNineNames[i]);
      EXPECT_EQ(steps[i].status, boot == 0 ? StepStatus::kOk : StepStatus::kSkipped)
          << steps[i].error;
      if (boot == 1) {
        EXPECT_EQ(steps[i].reason, "already applied");
      }
    }
    EXPECT_EQ(Value("SELECT count(*) FROM reconcile_history"), std::to_string(kNineNames.size()));
  }
  for (const auto& step : registry->RunAll(ctx())) {
    EXPECT_EQ(step.status, StepStatus::kOk) << step.name << ": " << step.error;
  }
}

TEST_F(NewRegistryTest, ConfigurationLoadFailureIsNamed) {
  auto [ended, cancel] = core::WithCancel(ctx());
  cancel();
  auto cfg = LoadConfiguration(ended, MakeDeps());
  EXPECT_THAT(
      cfg, tmtest::ErrorTextIs(::testing::StartsWith("failed to load zarn velt configuration: ")));
  EXPECT_THAT(cfg, ::testing::Not(tmtest::ErrorIs(kDomainNotProvisioned)));

  Provision();
  auto loaded = LoadConfiguration(ctx(), MakeDeps());
  ASSERT_OK(loaded);
  EXPECT_EQ(loaded->domain_id, env().domain_id);
}

}  // namespace
}  // namespace reconcile
