// Disable, enable, soft delete and recover against the compute fake's state machine (each
// transition 2 s on the fake clock): what they do to the tenant's VMs and to its row.
#include <gmock/gmock.h>

#include "connector/internal/provisioning/env_test.h"
#include "connector/recycle_bin/server_poll.h"
#include "pkg/clocking/fake_clock.h"
#include "testing/clock_driver.h"

namespace provisioning {
namespace testenv {
namespace {

using clusterfake::Nova;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// Provisions tenant A once per test, then keeps its project id and its appliance's VM id for the
// checks. The compute fake takes 2 s per state transition, and all waiting runs on the fake clock.
class LifecycleTest : public CoordinatorTest {
 protected:
  void SetUp() override {
    CoordinatorTest::SetUp();
    // Setup ends early when the base fixture skipped or failed fatally, so no environment is built
    // without its database.
    if (IsSkipped() || HasFatalFailure()) return;
    env = NewEnv(nullptr, &clock);
    // This domain name goes into every recycle-bin config as customer_project_domain.
    env->unit_env->cfg.registration.domain_name = "Default";
    nova().SetTransitionTime(2s);
    // The VA project id must be stored before provisioning and before each lifecycle call, because
    // fetchTenantWithVA fails without it.
    ASSERT_OK(Database().WithTx(ctx(), [&](const core::Context& ctx, database::Executor& ex) {
      database::ZarnVeltConfiguration cfg;
      cfg.va_project_id = kVAProject;
      cfg.va_project_name = "va";
      return Database().ZarnVeltConfigStore().UpsertConfiguration(ctx, ex, cfg);
    }));
    ASSERT_OK(
        Run([&] { return env->coord->ProvisionTenant(env->ctx(), ProvisionArgs(kTenantA, "A")); }));
    auto row = Row(kTenantA);
    ASSERT_TRUE(row && row->kpx_project_id);
    project = *row->kpx_project_id;
    // Read after provisioning, which writes the deployment row this id comes from.
    va = ApplianceID();
  }

  Nova& nova() { return env->cluster.cluster.nova(); }

  // Advances the fake clock by the recycle bin's poll interval while op waits, so polling loops
  // finish without real delay. err starts as "not run", so a run where op never returned shows up
  // as an error.
  core::Error Run(const std::function<core::Error()>& op) {
    core::Error err = core::New("not run");
    tmtest::AdvanceWhileWaiting(
        clock, [&] { err = op(); }, recycle_bin::kPollInterval);
    return err;
  }

  std::string ApplianceID() {
    std::string id;
    EXPECT_OK(Database().WithTx(ctx(), [&](const core::Context& ctx, database::Executor& ex) {
      auto got = Database().VADeployments().GetByTenantUUID(ctx, ex, kTenantA);
      if (got.ok()) id = got->kpx_vm_id.value_or("");
      return got.error();
    }));
    return id;
  }

  std::string AddVM(const std::string& name, const std::string& status,
                    const std::string& task = "",
                    std::vector<std::pair<clocking::Duration, Nova::Step>> schedule = {}) {
    // Setting tenant_id to the tenant's project makes the recycle bin's project-wide actions reach
    // this VM. A schedule, when given, makes the fake change the VM's state at set times.
    const std::string id = nova().AddServer(name, status, task);
    nova().SetServerField(id, "tenant_id", project);
    if (!schedule.empty()) nova().ScheduleServer(id, std::move(schedule));
    return id;
  }

  // "STATUS" or "STATUS/task".
  std::string StateOf(const std::string& id) {
    const nlohmann::json o = nova().ServerObject(id);
    if (o.is_null()) return "gone";
    const nlohmann::json task = o.value("OS-EXT-STS:task_state", nlohmann::json());
    // Example: status SHUTOFF with task powering-on reads "SHUTOFF/powering-on". A missing or null
    // task gives just the status.
    return o.value("status", "") + (task.is_null() ? "" : "/" + task.get<std::string>());
  }

  // Requests to the compute service since the last call.
  size_t ComputeCalls() {
    size_t n = 0;
    for (const auto& r : env->cluster.cluster.OpenStackRequests()) {
      // rfind from position 0 is a prefix test, so only requests whose path starts with
      // Nova::kPath are counted.
      if (r.path.rfind(Nova::kPath, 0) == 0) ++n;
    }
    // Returns only the growth since the last call, so a bare call discards earlier requests.
    // Example: 14 in total after 9 seen yields 5.
    const size_t since = n - seen_;
    seen_ = n;
    return since;
  }

  clocking::FakeClock clock;
  std::unique_ptr<Env> env;
  std::string project;
  std::string va;
  size_t seen_ = 0;
};

TEST_F(LifecycleTest, DisableEnableSoftDeleteAndRecoverRoundTripAndRepeatWithoutChange) {
  const std::string active = AddVM("active", "ACTIVE");
  const std::string off = AddVM("off", "SHUTOFF");
  const std::string error = AddVM("error", "ERROR");
  // This VM turns ACTIVE only after 70 s of fake time; disable still leaves it SHUTOFF, as the
  // first expectation shows.
  const std::string resizing = AddVM("resizing", "RESIZE", "resize_migrating", {{70s, {"ACTIVE"}}});
  auto expect = [&](const char* step, const std::string& vms, const std::string& appliance,
                    const char* status) {
    SCOPED_TRACE(step);
    EXPECT_EQ(StateOf(active) + " " + StateOf(off) + " " + StateOf(error) + " " + StateOf(resizing),
              vms);
    EXPECT_EQ(StateOf(va), appliance);
    EXPECT_EQ(Status(kTenantA), status);
  };

  ASSERT_OK(Run([&] { return env->coord->DisableTenant(env->ctx(), kTenantA); }));
  // The ERROR VM is left as it is; every other VM and the appliance end up stopped.
  expect("disable", "SHUTOFF SHUTOFF ERROR SHUTOFF", "SHUTOFF", "disabled");
  // Resets the request count; the repeated disable below is checked by state only.
  ComputeCalls();
  ASSERT_OK(Run([&] { return env->coord->DisableTenant(env->ctx(), kTenantA); }));
  expect("disable again", "SHUTOFF SHUTOFF ERROR SHUTOFF", "SHUTOFF", "disabled");

  ASSERT_OK(Run([&] { return env->coord->EnableTenant(env->ctx(), kTenantA); }));
  // Enable starts only the appliance and returns once the start is under way, so the appliance is
  // still powering-on and the customer's VMs stay off.
  expect("enable: the appliance only, started", "SHUTOFF SHUTOFF ERROR SHUTOFF",
         "SHUTOFF/powering-on", "provisioned");
  // One minute is far beyond the 2 s transition, so the appliance is ACTIVE before the repeated
  // enable.
  clock.Advance(1min);
  ASSERT_OK(Run([&] { return env->coord->EnableTenant(env->ctx(), kTenantA); }));
  expect("enable again", "SHUTOFF SHUTOFF ERROR SHUTOFF", "ACTIVE", "provisioned");

  ASSERT_OK(Run([&] { return env->coord->SoftDeleteTenant(env->ctx(), kTenantA); }));
  const std::string shelved = "SHELVED_OFFLOADED";
  // Soft delete shelves the stopped VMs and the appliance; the ERROR VM again stays untouched.
  expect("soft delete", shelved + " " + shelved + " ERROR " + shelved, shelved, "soft_deleted");
  ASSERT_OK(Run([&] { return env->coord->SoftDeleteTenant(env->ctx(), kTenantA); }));
  expect("soft delete again", shelved + " " + shelved + " ERROR " + shelved, shelved,
         "soft_deleted");

  ComputeCalls();
  ASSERT_OK(Run([&] { return env->coord->RecoverTenant(env->ctx(), kTenantA); }));
  // RecoverTenant only rewrites the status, so no compute request may appear.
  EXPECT_EQ(ComputeCalls(), 0u) << "recover does nothing on the cluster";
  expect("recover", shelved + " " + shelved + " ERROR " + shelved, shelved, "disabled");

  ASSERT_OK(Run([&] { return env->coord->EnableTenant(env->ctx(), kTenantA); }));
  // Recover leaves the tenant disabled, and enable then restarts the appliance alone. The
  // customer's VMs remain SHELVED_OFFLOADED.
  expect("enable after recover: the customer's VMs stay shelved",
         shelved + " " + shelved + " ERROR " + shelved, "ACTIVE", "provisioned");
  // The fault log is reset so that the assertion below covers only the repeated enable.
  env->cluster.cluster.faults().Reset();
  ASSERT_OK(Run([&] { return env->coord->EnableTenant(env->ctx(), kTenantA); }));
  EXPECT_THAT(env->cluster.cluster.faults().Log(), IsEmpty()) << "a repeated enable";
}

// A PAUSED VM cannot be stopped, so the disable fails with an error naming that server. The later
// ACTIVE VM and the appliance stay running, and the status stays provisioned.
TEST_F(LifecycleTest, AVMThatCannotBeStoppedFailsTheDisableNamingItAndTheStatusStays) {
  const std::string paused = AddVM("paused", "PAUSED");
  const std::string next = AddVM("next", "ACTIVE");
  core::Error err = Run([&] { return env->coord->DisableTenant(env->ctx(), kTenantA); });
  EXPECT_THAT(err, tmtest::ErrorHasText("failed to disable customer project for tenant " +
                                        kTenantA.String() + ": stop customer project VMs"));
  EXPECT_THAT(err, tmtest::ErrorHasText("stop server " + paused + ": "));
  EXPECT_EQ(StateOf(next), "ACTIVE");
  EXPECT_EQ(StateOf(va), "ACTIVE");
  EXPECT_EQ(Status(kTenantA), "provisioned");
}

TEST_F(LifecycleTest, ATenantThatCannotTakeTheOperationIsRefusedBeforeAnyComputeCall) {
  const std::string vm = AddVM("vm", "ACTIVE");
  struct Case {
    const char* status;
    const char* op;
    std::string want;
  };
  // Each case pairs a status with an operation. The expected text matches one of checkStatus's two
  // refusal messages.
  const std::vector<Case> cases = {
      {"provisioning", "disable", "is in status provisioning: its VMs are left alone"},
      {"provisioning", "soft delete", "is in status provisioning: its VMs are left alone"},
      {"deprovisioning", "enable", "is in status deprovisioning: its VMs are left alone"},
      {"soft_deleted", "disable",
       "is in status soft_deleted, from which it cannot become disabled"},
      {"soft_deleted", "enable",
       "is in status soft_deleted, from which it cannot become provisioned"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " in " + c.status);
    // Sets the status straight in the table, with an expiry an hour ahead, without going through
    // any operation.
    ASSERT_OK(db().Exec(std::string("UPDATE tenants SET status = '") + c.status +
                        "', status_expires_at = now() + interval '1 hour' WHERE uuid = '" +
                        kTenantA.String() + "'"));
    ComputeCalls();
    core::Error err = Run([&] {
      const std::string op = c.op;
      if (op == "disable") return env->coord->DisableTenant(env->ctx(), kTenantA);
      if (op == "enable") return env->coord->EnableTenant(env->ctx(), kTenantA);
      return env->coord->SoftDeleteTenant(env->ctx(), kTenantA);
    });
    EXPECT_THAT(err, tmtest::ErrorIs(database::kTenantConflict));
    EXPECT_THAT(err, tmtest::ErrorHasText("tenant " + kTenantA.String() + " " + c.want));
    // checkStatus refuses before any recycle-bin worker is built, so the request count stays at
    // zero and the status stays as set.
    EXPECT_EQ(ComputeCalls(), 0u);
    EXPECT_EQ(Status(kTenantA), c.status);
  }
  EXPECT_EQ(StateOf(vm), "ACTIVE");
  EXPECT_EQ(StateOf(va), "ACTIVE");
}

TEST_F(LifecycleTest, EnableWithoutADeploymentRowChangesNothing) {
  // Disabling first leaves the appliance SHUTOFF. After the deployment rows are deleted, enable
  // must fail with the no-deployment message and not start it.
  ASSERT_OK(Run([&] { return env->coord->DisableTenant(env->ctx(), kTenantA); }));
  ASSERT_OK(db().Exec("DELETE FROM va_deployments"));
  ComputeCalls();
  EXPECT_EQ(Run([&] { return env->coord->EnableTenant(env->ctx(), kTenantA); }).text(),
            "tenant " + kTenantA.String() + " has no VA deployment");
  EXPECT_EQ(ComputeCalls(), 0u);
  EXPECT_EQ(Status(kTenantA), "disabled");
  EXPECT_EQ(StateOf(va), "SHUTOFF");
}

}  // namespace
}  // namespace testenv
}  // namespace provisioning
