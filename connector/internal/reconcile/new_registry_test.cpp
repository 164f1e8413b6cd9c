#include "connector/internal/reconcile/new_registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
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

// The slots filled with their reconciler; on a provisioned domain without registrations they
// find the cluster in place (or heal it) and end "ok".
const std::set<std::string> kFilled = {"domain-admin-group",
                                       "domain-scoped-role-cleanup",
                                       "tenant-group-backfill",
                                       "image-upload",
                                       "reader-support-operator-groups",
                                       "global-idp",
                                       "self-service-portal-url",
                                       "admin-panel-url",
                                       "partner-access"};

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

TEST_F(NewRegistryTest, BootRunSkipsEveryStepAndRecordsNothing) {
  struct Case {
    const char* label;
    std::function<core::Error()> setup;
    std::string reason;
    bool provisioned;
  };
  const Case cases[] = {
      {"no configuration row", [] { return core::Error(); },
       "zarn velt domain has not been provisioned yet", false},
      {"a row without a domain",
       [&] {
         return Database().ZarnVeltConfigStore().UpsertVADeploymentConfig(ctx(), *pool(), "f",
                                                                          std::nullopt);
       },
       "zarn velt domain has not been provisioned yet", false},
      {"a provisioned domain", [&] { return ProvisionDomain(); }, "not available yet", true},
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
        if (c.provisioned && kFilled.contains(steps[i].name)) {
          // Applied at the first boot, left out at the second.
          EXPECT_EQ(steps[i].status, boot == 0 ? StepStatus::kOk : StepStatus::kSkipped);
          continue;
        }
        EXPECT_EQ(steps[i].status, StepStatus::kSkipped);
        EXPECT_EQ(steps[i].reason, c.reason);
        EXPECT_EQ(steps[i].result, nullptr);
      }
      EXPECT_EQ(Value("SELECT count(*) FROM reconcile_history"),
                c.provisioned ? std::to_string(kFilled.size()) : "0");
    }
    for (const auto& step : registry->RunAll(ctx())) {
      if (c.provisioned && kFilled.contains(step.name)) {
        EXPECT_EQ(step.status, StepStatus::kOk);
        continue;
      }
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

  Provision();
  auto loaded = LoadConfiguration(ctx(), MakeDeps());
  ASSERT_OK(loaded);
  EXPECT_EQ(loaded->domain_id, env().domain_id);
}

}  // namespace
}  // namespace reconcile
