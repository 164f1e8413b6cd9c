// The coordinator on the event bus: the lifecycle events it publishes and the refresh of the
// identity-provider rules on registration-changed.
#include <gmock/gmock.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "connector/internal/provisioning/env_test.h"
#include "testing/eventually.h"

namespace provisioning {
namespace testenv {
namespace {

class CoordinatorEventsTest : public CoordinatorTest {
 protected:
  core::Error PublishChanged() {
    return env_->domain->event_bus->Publish(env_->ctx(), events::EventRegistrationChanged());
  }
  void DropRules() {
    for (const char* idp : {kGlobalIDP, kDCIDP}) {
      ASSERT_OK(webcpx::RemoveTenantFromIDP(env_->ctx(), env_->cluster.panel,
                                            env_->cluster.domain_id, idp, kTenantA.String()));
    }
  }
  // An identity provider of the connector's domain, without rules.
  void AddProvider(const std::string& id) {
    env_->cluster.cluster.panel().resources().AddIDP(
        env_->cluster.domain_id, {{"id", id}, {"name", id}, {"mapping", nlohmann::json::array()}});
  }
  std::unique_ptr<Env> env_;
};

TEST_F(CoordinatorEventsTest, RegistrationChangedRewritesTheRulesOfLiveTenants) {
  env_ = NewEnv();
  ASSERT_OK(env_->coord->ProvisionTenant(env_->ctx(), ProvisionArgs(kTenantA, "A")));
  // Tenants in other statuses contribute nothing.
  ASSERT_OK(
      db().Exec("UPDATE tenants SET group_name = 'grp-p' WHERE kind = 'partner'; "
                "UPDATE tenants SET status = 'disabled' WHERE kind = 'partner'"));
  DropRules();

  ASSERT_OK(PublishChanged());

  for (const char* idp : {kGlobalIDP, kDCIDP}) {
    auto rules = env_->Rules(idp);
    EXPECT_EQ(rules.size(), 3u) << idp;
    const std::string group = Row(kTenantA)->group_name;
    EXPECT_GE(webcpx::findTenantRule(rules, kTenantA.String(), "dr_support_operator"), 0);
  }
  EXPECT_TRUE(
      env_->cluster.logs.Find("idp reconfigured successfully after registration changed event"));
}

// A tenant under a running operation is left to it: the refresh neither waits for it nor
// writes its rules from a listing that the operation may be about to make stale.
TEST_F(CoordinatorEventsTest, TheRefreshSkipsATenantUnderARunningOperation) {
  env_ = NewEnv();
  ASSERT_OK(env_->coord->ProvisionTenant(env_->ctx(), ProvisionArgs(kTenantA, "A")));
  DropRules();
  {
    auto running = TenantLocks::Process().TryLock(kTenantA);
    ASSERT_TRUE(running);
    ASSERT_OK(PublishChanged());
    EXPECT_TRUE(env_->Rules(kGlobalIDP).empty());
  }
  ASSERT_OK(PublishChanged());
  EXPECT_EQ(env_->Rules(kGlobalIDP).size(), 3u);
}

// The registration moves to another datacenter identity provider while a re-provisioning of
// the tenant runs: the refresh leaves the busy tenant alone, and writes its rules to the new
// provider once that operation has ended.
TEST_F(CoordinatorEventsTest, ATenantSkippedAsBusyIsRefreshedWhenItsOperationEnds) {
  env_ = NewEnv();
  ASSERT_OK(env_->coord->ProvisionTenant(env_->ctx(), ProvisionArgs(kTenantA, "A")));
  AddProvider("idp-dc2");
  // The appliance is to be made again: the re-provisioning waits in its deployment.
  ASSERT_OK(db().Exec("UPDATE va_deployments SET status = 'failed'"));
  env_->deployer->Hold();
  core::Error again;
  std::atomic<bool> ended{false};
  std::thread run([&] {
    again = env_->coord->ProvisionTenant(env_->ctx(), ProvisionArgs(kTenantA, "A"));
    ended = true;
  });
  ASSERT_TRUE(tmtest::Eventually([&] { return ended || env_->deployer->Deploys().size() == 2; },
                                 std::chrono::seconds(30)));
  if (ended) {
    run.join();
    FAIL() << "the re-provisioning ended before its deployment: " << again.text();
  }
  ASSERT_OK(db().Exec("UPDATE registrations SET dc_idp_id = 'idp-dc2'"));
  ASSERT_OK(PublishChanged());
  EXPECT_TRUE(env_->Rules("idp-dc2").empty()) << "a busy tenant is left to its operation";
  env_->deployer->Release();
  run.join();
  ASSERT_OK(again);
  auto rules = env_->Rules("idp-dc2");
  EXPECT_EQ(rules.size(), 3u);
  EXPECT_GE(webcpx::findTenantRule(rules, kTenantA.String(), "dr_support_operator"), 0);

  // Revisited once: a later operation's end writes nothing more.
  ASSERT_OK(webcpx::RemoveTenantFromIDP(env_->ctx(), env_->cluster.panel, env_->cluster.domain_id,
                                        "idp-dc2", kTenantA.String()));
  ASSERT_OK(env_->coord->UpdateTenantQuotas(env_->ctx(), kTenantA, {}));
  EXPECT_TRUE(env_->Rules("idp-dc2").empty());
}

// A repair pass holds the tenant (it takes tenants with TryLock on the process's tenant
// locks) when the registration moves to another datacenter identity provider: the refresh
// leaves the tenant to it, and the pass's release of the tenant writes its rules to the new
// provider, with no task on the tenant in between.
TEST_F(CoordinatorEventsTest, ATenantHeldByARepairPassIsRefreshedWhenThePassLetsItGo) {
  env_ = NewEnv();
  ASSERT_OK(env_->coord->ProvisionTenant(env_->ctx(), ProvisionArgs(kTenantA, "A")));
  AddProvider("idp-dc2");
  {
    auto pass = TenantLocks::Process().TryLock(kTenantA);
    ASSERT_TRUE(pass);
    ASSERT_OK(db().Exec("UPDATE registrations SET dc_idp_id = 'idp-dc2'"));
    ASSERT_OK(PublishChanged());
    EXPECT_TRUE(env_->Rules("idp-dc2").empty()) << "a busy tenant is left to its holder";
  }
  auto rules = env_->Rules("idp-dc2");
  EXPECT_EQ(rules.size(), 3u);
  EXPECT_GE(webcpx::findTenantRule(rules, kTenantA.String(), "dr_support_operator"), 0);
}

// The process ended before a refresh reached a tenant (the mark is in memory only): the next
// start finds the tenant's rules missing on the registration's providers and writes them, a
// busy tenant's when its holder lets it go. A start with nothing stale writes and logs nothing.
TEST_F(CoordinatorEventsTest, AtStartTheRulesARefreshNeverWroteAreWritten) {
  env_ = NewEnv();
  ASSERT_OK(env_->coord->ProvisionTenant(env_->ctx(), ProvisionArgs(kTenantA, "A")));
  AddProvider("idp-dc2");
  ASSERT_OK(db().Exec("UPDATE registrations SET dc_idp_id = 'idp-dc2'"));
  env_->coord->Close();
  std::shared_ptr<coordinator> restarted = newCoordinator(env_->domain, env_->Opts());
  {
    auto pass = TenantLocks::Process().TryLock(kTenantA);
    ASSERT_TRUE(pass);
    restarted->refreshStaleIDPMappings(env_->ctx());
    EXPECT_TRUE(env_->Rules("idp-dc2").empty()) << "a busy tenant is left to its holder";
  }
  auto rules = env_->Rules("idp-dc2");
  EXPECT_EQ(rules.size(), 3u);
  EXPECT_GE(webcpx::findTenantRule(rules, kTenantA.String(), "dr_support_operator"), 0);
  EXPECT_TRUE(env_->cluster.logs.Find("stale IDP mappings refreshed at start"));

  auto writes = [&] {
    size_t n = 0;
    for (const auto& r : env_->cluster.cluster.panel().server().Requests()) {
      if (r.method != "GET") ++n;
    }
    return n;
  };
  // What the coordinator logs, the HTTP client's record of each request aside.
  auto told = [&] {
    size_t n = 0;
    for (const auto& r : env_->cluster.logs.Records()) {
      if (r.level >= logcore::Level::kInfo && r.logger != "rt") ++n;
    }
    return n;
  };
  const size_t written = writes();
  const size_t logged = told();
  restarted->refreshStaleIDPMappings(env_->ctx());
  EXPECT_EQ(writes(), written);
  EXPECT_EQ(told(), logged);
}

// A provisioning that waits for another operation on its tenant reads the registration's
// identity providers once it holds the tenant, not before it waits.
TEST_F(CoordinatorEventsTest, ProvisioningReadsTheIdentityProvidersOnceItHoldsTheTenant) {
  env_ = NewEnv();
  AddProvider("idp-dc2");
  core::Error provisioned;
  std::thread run;
  {
    auto other = TenantLocks::Process().TryLock(kTenantA);
    ASSERT_TRUE(other);
    run = std::thread([&] {
      provisioned = env_->coord->ProvisionTenant(env_->ctx(), ProvisionArgs(kTenantA, "A"));
    });
    ASSERT_TRUE(tmtest::Eventually([] { return TenantLocks::Process().Waiting(kTenantA) == 1; },
                                   std::chrono::seconds(10)));
    ASSERT_OK(db().Exec("UPDATE registrations SET dc_idp_id = 'idp-dc2'"));
  }
  run.join();
  ASSERT_OK(provisioned);
  EXPECT_EQ(env_->Rules("idp-dc2").size(), 3u);
  EXPECT_TRUE(env_->Rules(kDCIDP).empty());
}

// A refresh that fails is logged; the other subscribers still get the event and the publisher
// sees no error.
TEST_F(CoordinatorEventsTest, AFailedRefreshNeverStopsTheDelivery) {
  env_ = NewEnv();
  ASSERT_OK(env_->coord->ProvisionTenant(env_->ctx(), ProvisionArgs(kTenantA, "A")));
  ASSERT_OK(db().Exec("UPDATE registrations SET dc_idp_id = 'idp-missing'"));
  int others = 0;
  auto sub = eventbus::Subscribe<events::EventRegistrationChanged>(
      *env_->domain->event_bus, [&](const core::Context&, const events::EventRegistrationChanged&) {
        ++others;
        return core::Error();
      });
  ASSERT_OK(PublishChanged());
  EXPECT_EQ(others, 1);
  auto rec =
      env_->cluster.logs.Find("failed to update IDP mappings after registration changed event");
  ASSERT_TRUE(rec);
  EXPECT_THAT(tmtest::LogCapture::FieldJSON(*rec, "error").value_or(""),
              ::testing::HasSubstr("failed to update DC IDP tenant mapping"));

  // The registration is gone: nothing to do, nothing logged.
  ASSERT_OK(db().Exec("DELETE FROM tenants; DELETE FROM registrations"));
  const size_t logged = env_->cluster.logs.Records().size();
  ASSERT_OK(PublishChanged());
  EXPECT_EQ(others, 2);
  EXPECT_EQ(env_->cluster.logs.Records().size(), logged);
}

TEST_F(CoordinatorEventsTest, AClosedCoordinatorNoLongerHearsTheBus) {
  env_ = NewEnv();
  ASSERT_OK(env_->coord->ProvisionTenant(env_->ctx(), ProvisionArgs(kTenantA, "A")));
  DropRules();
  env_->coord->Close();
  ASSERT_OK(PublishChanged());
  EXPECT_TRUE(env_->Rules(kGlobalIDP).empty());
  // Dropping a coordinator unsubscribes it too.
  std::weak_ptr<coordinator> weak = env_->coord;
  env_->coord.reset();
  EXPECT_TRUE(weak.expired());
  ASSERT_OK(PublishChanged());
}

TEST_F(CoordinatorEventsTest, ARefusedLifecycleEventDoesNotFailTheOperation) {
  env_ = NewEnv();
  auto sub = eventbus::Subscribe<events::EventTenantProvisioned>(
      *env_->domain->event_bus, [](const core::Context&, const events::EventTenantProvisioned&) {
        return core::New("subscriber refused");
      });
  ASSERT_OK(env_->coord->ProvisionTenant(env_->ctx(), ProvisionArgs(kTenantA, "A")));
  auto rec = env_->cluster.logs.Find("failed to publish tenant lifecycle event");
  ASSERT_TRUE(rec);
  EXPECT_EQ(tmtest::LogCapture::FieldJSON(*rec, "event"), "\"tenant-provisioned\"");
  EXPECT_EQ(Status(kTenantA), "provisioned");
}

TEST_F(CoordinatorEventsTest, OperationsThatNeedTheRegistrationFailWithoutIt) {
  env_ = NewEnv();
  ASSERT_OK(db().Exec("DELETE FROM tenants; DELETE FROM registrations"));
  env_->cluster.cluster.faults().Reset();
  EXPECT_THAT(env_->coord->ProvisionTenant(env_->ctx(), ProvisionArgs(kTenantA, "A")),
              tmtest::ErrorHasText("failed to create provisioning coordinator: failed to get "
                                   "registration for provisioning: "));
  EXPECT_THAT(env_->coord->HardDeleteTenant(env_->ctx(), kTenantA),
              tmtest::ErrorIs(database::kRegistrationNotFound));
  EXPECT_EQ(Status(kTenantA), "absent");
  EXPECT_EQ(env_->cluster.cluster.faults().Changes(), 0u);
}

}  // namespace
}  // namespace testenv
}  // namespace provisioning
