#include "connector/internal/reconcile/new_registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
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

// A registration being deleted (unregistered) is its deletion's alone: no pass asks for a
// client of it or changes anything on the cluster for it, run by name or all at once. The same
// row registered is acted on: the seed gives the passes work.
TEST_F(NewRegistryTest, NoPassActsOnARegistrationBeingDeleted) {
  ASSERT_OK(ProvisionDomain());
  std::mutex mu;
  std::vector<std::string> asked;
  auto ask = [&](std::string what) {
    std::lock_guard lock(mu);
    asked.push_back(std::move(what));
  };
  Factories factories;
  factories.account_server = [&](const logic::Registration& r) -> core::Result<accountsrv::API> {
    ask("account server of " + r.uuid.String());
    return core::New("no account server here");
  };
  factories.zarnvelt_service =
      [&](const logic::Registration& r) -> core::Result<client::ZarnVeltServicePtr> {
    ask("ZVMS of " + r.uuid.String());
    return core::New("no ZVMS here");
  };
  factories.kpx_cluster =
      [&](const core::Context&) -> core::Result<std::shared_ptr<const KPXCluster>> {
    ask("panel identity providers");
    return core::New("no panel here");
  };
  auto registry = NewRegistry(MakeDeps(), factories);
  // The domain's own passes have done their work before the registration comes.
  registry->RunAll(ctx());
  const int64_t reg = AddRegistration(testing::kReg);
  AddProject("pa");
  AddTenant(reg, {.uuid = testing::kNone, .project_id = "p-pa", .project_name = "pa"});
  ASSERT_OK(db().Exec(
      "UPDATE registrations SET rmx_registration_uuid = '0b5a3c1e-7f2d-4c8e-9a6b-1d2e3f4a5b6c', "
      "client_id = 'zvc', partner_id = 'aaaaaaaa-0000-4000-8000-000000000001', "
      "partner_name = 'Partner', self_service_panel_url = 'https://ssp.example'"));
  auto calls = [&] {
    std::vector<std::string> out;
    {
      std::lock_guard lock(mu);
      out = std::exchange(asked, {});
    }
    for (std::string& c : MutatingCalls()) out.push_back(std::move(c));
    return out;
  };
  calls();
  struct Case {
    std::string status;
    bool acted;
  };
  // Unregistered first: the registered run heals the tenant.
  for (const Case& c : {Case{"unregistered", false}, Case{"registered", true}}) {
    SCOPED_TRACE(c.status);
    ASSERT_OK(db().Exec("UPDATE registrations SET status = '" + c.status + "'"));
    std::vector<std::string> all;
    for (const auto& r : registry->All()) {
      // Left out, the row fails no pass; acted on, it fails those whose clients refuse.
      const StepRun run = RunOne(ctx(), *r);
      std::vector<std::string> made = calls();
      if (!c.acted) {
        EXPECT_OK(run.error) << r->Name();
        EXPECT_THAT(made, ::testing::IsEmpty()) << r->Name();
      }
      all.insert(all.end(), made.begin(), made.end());
    }
    ASSERT_FALSE(registry->RunAll(ctx()).empty());
    std::vector<std::string> made = calls();
    if (!c.acted) EXPECT_THAT(made, ::testing::IsEmpty()) << "reconcile-all";
    all.insert(all.end(), made.begin(), made.end());
    if (c.acted) {
      EXPECT_THAT(all, ::testing::Contains("ZVMS of " + std::string(testing::kReg)));
      EXPECT_THAT(all, ::testing::Contains("panel identity providers"));
      EXPECT_THAT(all, ::testing::Contains(::testing::StartsWith("POST ")));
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
