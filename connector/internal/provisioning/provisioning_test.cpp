// Provisioning and deprovisioning against the fakes: what they leave on the cluster, in the
// tenant row and in the cloud, also when a step fails or the run is killed part-way.
#include <gmock/gmock.h>

#include <map>

#include "connector/internal/database/errors.h"
#include "connector/internal/provisioning/env_test.h"
#include "connector/internal/provisioning/kpx/bulk_delete.h"
#include "connector/internal/provisioning/tenant_lease.h"
#include "pkg/clocking/deadline.h"
#include "pkg/clocking/fake_clock.h"
#include "pkg/context/cleanupctx/cleanupctx.h"
#include "testing/clusterfake/foreign_use.h"
#include "testing/eventually.h"
#include "testing/result_matchers.h"

namespace provisioning {
namespace testenv {
namespace {

using clusterfake::Diff;
using clusterfake::Inventory;
using clusterfake::StepFaults;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

agent_manager::Agent ApplianceAgent(const uuidx::UUID& tenant) {
  agent_manager::Agent a;
  a.id = uuidx::UUID::NewV4();
  a.online = true;
  a.host_name = "zv-va-" + tenant.String();
  a.tenant = {"personal-tenant", "Personal"};
  return a;
}

// Another project's port and router interface on a network the tenant made.
struct ForeignUse : clusterfake::ForeignUse {
  std::string network;  // the tenant's
};

ForeignUse SeedForeignUse(Env& env, const std::string& project_id) {
  clusterfake::Neutron& neutron = env.cluster.cluster.neutron();
  ForeignUse f;
  f.network = neutron.Add("networks", {{"name", "lan"}, {"project_id", project_id}});
  static_cast<clusterfake::ForeignUse&>(f) =
      clusterfake::SeedForeignUse(neutron, f.network, project_id, "10.9.0.0/24");
  return f;
}

// A deprovisioning of a tenant whose network another project still uses fails naming what
// holds it, touches nothing of the other project and leaves the row in error; once the other
// project has let go, the next deprovisioning leaves nothing of the tenant (the other
// project's router stays).
void ExpectForeignUseIsLeftAlone(Env& env, const uuidx::UUID& tenant, const std::string& project_id,
                                 const Inventory& before,
                                 const std::function<std::string()>& status) {
  const ForeignUse f = SeedForeignUse(env, project_id);
  const Inventory seeded = env.cluster.Snapshot();
  core::Error err = env.coord->DeprovisionTenant(env.ctx(), tenant);
  EXPECT_THAT(err, tmtest::ErrorIs(kpx::kNetworkInUse));
  EXPECT_THAT(err, tmtest::ErrorHasText("port \"" + f.port + "\" of project \"p-other\""));
  EXPECT_EQ(status(), "error");
  const Inventory held = env.cluster.Snapshot();
  EXPECT_THAT(clusterfake::ForeignUseChanges(f, seeded, held), IsEmpty());
  EXPECT_EQ(held.Where("neutron/networks", "id", f.network).size(), 1u);

  clusterfake::Neutron& neutron = env.cluster.cluster.neutron();
  ASSERT_TRUE(neutron.Remove("ports", f.port));
  ASSERT_TRUE(neutron.Remove("ports", f.interface));
  ASSERT_OK(env.coord->DeprovisionTenant(env.ctx(), tenant));
  // The other project's router stays, and so does the default group its port made.
  std::vector<std::string> stays = {"+ neutron/routers " + f.router};
  for (const char* kind : {"neutron/security-groups", "neutron/security-group-rules"}) {
    for (const nlohmann::json& o :
         seeded.Where(kind, "project_id", nlohmann::json(clusterfake::kForeignProject))) {
      stays.push_back(std::string("+ ") + kind + " " + o["id"].get<std::string>());
    }
  }
  EXPECT_EQ(stays.size(), 6u) << "a group with four rules";
  EXPECT_THAT(Diff(before, env.Snapshot()), ::testing::UnorderedElementsAreArray(stays));
  EXPECT_EQ(status(), "absent");
}

// What one provisioned tenant holds on the cluster.
void ExpectOneOfEach(Env& env, const std::string& project_id) {
  const Inventory inv = env.cluster.Snapshot();
  EXPECT_EQ(inv.Where("keystone/projects", "id", project_id).size(), 1u);
  EXPECT_EQ(inv.Count("keystone/projects"), 2u);  // the tenant's and the appliance project
  EXPECT_EQ(inv.Count("keystone/groups"), 3u);
  EXPECT_EQ(inv.Count("keystone/users"), 1u);
  EXPECT_EQ(inv.Count("neutron/security-group-rules"), 10u);
  EXPECT_EQ(inv.Count("neutron/qos-policies"), 1u);
  EXPECT_EQ(inv.Count("neutron/rbac-policies"), 2u);  // and the cluster's own for "*"
  EXPECT_EQ(inv.Count("nova/servers"), 1u);
  for (const char* idp : {kGlobalIDP, kDCIDP}) EXPECT_EQ(env.Rules(idp).size(), 3u) << idp;
}

TEST_F(CoordinatorTest, ProvisionThenDeprovisionLeavesTheClusterAsBefore) {
  auto env = NewEnv();
  std::vector<std::string> published;
  auto sub = eventbus::Subscribe<events::EventTenantProvisioned>(
      *env->domain->event_bus, [&](const core::Context&, const events::EventTenantProvisioned&) {
        published.push_back("tenant-provisioned");
        return core::Error();
      });
  auto sub2 = eventbus::Subscribe<events::EventTenantDeprovisioned>(
      *env->domain->event_bus, [&](const core::Context&, const events::EventTenantDeprovisioned&) {
        published.push_back("tenant-deprovisioned");
        return core::Error();
      });
  const Inventory before = env->Snapshot();

  env->cluster.cluster.faults().Reset();
  ASSERT_OK(env->coord->ProvisionTenant(env->ctx(), ProvisionArgs(kTenantA, "Customer A")));
  // Nothing is read twice (roles, storage policies, the project...).
  std::map<std::string, int> reads;
  for (const std::string& call : env->cluster.cluster.faults().Calls()) {
    if (call.rfind("GET ", 0) == 0 && ++reads[call] > 1) ADD_FAILURE() << "read twice: " << call;
  }

  auto row = Row(kTenantA);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, database::TenantStatus::kProvisioned);
  EXPECT_FALSE(row->status_expires_at.has_value());
  EXPECT_EQ(row->parent_uuid, kParent);
  ASSERT_TRUE(row->kpx_project_id && row->kpx_project_name && row->kpx_va_user_id);
  const std::string name = *row->kpx_project_name;
  EXPECT_EQ(row->group_name, "grp-" + name);
  EXPECT_EQ(row->reader_group_name, "grp-" + name + "-ro");
  EXPECT_EQ(row->support_operator_group_name, "grp-" + name + "-so");
  EXPECT_FALSE(row->group_id.empty() || row->reader_group_id.empty() ||
               row->support_operator_group_id.empty());
  ExpectOneOfEach(*env, *row->kpx_project_id);

  const auto deploys = env->deployer->Deploys();
  ASSERT_EQ(deploys.size(), 1u);
  EXPECT_EQ(deploys[0].TenantUUID, kTenantA);
  EXPECT_EQ(deploys[0].KPXProjectID, *row->kpx_project_id);
  EXPECT_EQ(deploys[0].RegistrationToken.Reveal(), kToken);
  EXPECT_EQ(deploys[0].VAUserName, *row->kpx_va_user_name);
  EXPECT_EQ(deploys[0].VAUserPassword.Reveal().size(), 43u);
  EXPECT_EQ(deploys[0].StoragePolicyName, "fast");
  EXPECT_EQ(deploys[0].VAPersonalTenantIDStr, "personal-tenant");
  // The token and the password reach no log line.
  EXPECT_EQ(env->cluster.logs.Text().find(kToken), std::string::npos);
  EXPECT_EQ(env->cluster.logs.Text().find(deploys[0].VAUserPassword.Reveal()), std::string::npos);

  env->agents.Add(ApplianceAgent(kTenantA));
  ASSERT_OK(env->coord->DeprovisionTenant(env->ctx(), kTenantA));

  EXPECT_THAT(Diff(before, env->Snapshot()), IsEmpty());
  EXPECT_EQ(Status(kTenantA), "absent");
  EXPECT_EQ(Value("SELECT count(*) FROM va_deployments"), "0");
  EXPECT_EQ(env->agents.Count(), 0u);
  EXPECT_EQ(env->deployer->Deletes().size(), 1u);
  EXPECT_THAT(published, ElementsAre("tenant-provisioned", "tenant-deprovisioned"));
}

// Every change of a provisioning failed in turn: the rollback leaves the cluster as it was
// and the row in error; a deprovisioning then leaves no row either.
TEST_F(CoordinatorTest, EachFailedChangeIsRolledBackAndDeprovisioningLeavesNothing) {
  size_t changes = 0;
  {
    auto env = NewEnv();
    env->cluster.cluster.faults().Reset();
    ASSERT_OK(env->coord->ProvisionTenant(env->ctx(), ProvisionArgs(kTenantA, "A")));
    changes = env->cluster.cluster.faults().Changes();
    ASSERT_OK(env->coord->DeprovisionTenant(env->ctx(), kTenantA));
  }
  ASSERT_GT(changes, 20u);
  // One more step than the cluster's changes: the appliance deployment itself.
  for (size_t n = 1; n <= changes + 1; ++n) {
    SCOPED_TRACE("failing change " + std::to_string(n));
    auto env = NewEnv();
    const Inventory before = env->Snapshot();
    if (n <= changes) {
      env->cluster.cluster.faults().Arm(n, StepFaults::Kind::kFail);
    } else {
      env->deployer->FailDeploy(true);
    }
    auto failed = env->coord->ProvisionTenant(env->ctx(), ProvisionArgs(kTenantA, "A"));
    if (n <= changes) {
      EXPECT_THAT(failed, tmtest::HasStatus(500));
    } else {
      EXPECT_THAT(failed, tmtest::ErrorHasText("appliance deployment failed"));
    }
    env->cluster.cluster.faults().Reset();
    EXPECT_EQ(Status(kTenantA), "error");
    EXPECT_THAT(Diff(before, env->Snapshot()), IsEmpty());
    // The rollback removed all it made: the row names none of it (a usage run meters no
    // project for it).
    auto row = Row(kTenantA);
    ASSERT_TRUE(row);
    EXPECT_FALSE(row->kpx_project_id.has_value());
    EXPECT_FALSE(row->kpx_project_name.has_value());
    EXPECT_FALSE(row->kpx_va_user_id.has_value());
    EXPECT_EQ(row->group_id + row->reader_group_id + row->support_operator_group_id, "");

    ASSERT_OK(env->coord->DeprovisionTenant(env->ctx(), kTenantA));
    EXPECT_EQ(Status(kTenantA), "absent");
    EXPECT_THAT(Diff(before, env->Snapshot()), IsEmpty());
  }
}

// A run killed at each change (its context ended, no rollback, no status update) leaves its
// claim on the row. Delivered again to the same process, the task takes that claim over at
// once; delivered to another process, it waits until the claim, no longer renewed, runs out.
// Either way it ends with exactly one of each resource, and a deprovisioning then removes all
// of it.
TEST_F(CoordinatorTest, ARunKilledAtEachChangeConvergesWhenDeliveredAgain) {
  size_t changes = 0;
  {
    auto env = NewEnv();
    env->cluster.cluster.faults().Reset();
    ASSERT_OK(env->coord->ProvisionTenant(env->ctx(), ProvisionArgs(kTenantA, "A")));
    changes = env->cluster.cluster.faults().Changes();
    ASSERT_OK(env->coord->DeprovisionTenant(env->ctx(), kTenantA));
  }
  // Long enough that a loaded machine renews in time, short enough for many cases.
  constexpr auto kTerm = std::chrono::seconds(2);
  for (size_t n = 1; n <= changes; ++n) {
    // Every fourth step the task goes to another process: each waits about a lease term.
    const bool elsewhere = n % 4 == 0;
    SCOPED_TRACE("killed at change " + std::to_string(n) + (elsewhere ? ", taken elsewhere" : ""));
    auto env = NewEnv();
    const Inventory before = env->Snapshot();
    TenantLocks locks_a, locks_b;
    auto killed_process = env->OtherProcess("process-a", &locks_a, kTerm);
    auto [killed, kill] = core::WithCancel(env->ctx());
    env->cluster.cluster.faults().OnFire(kill);
    // The change is made and its answer lost, the hardest place to stop.
    env->cluster.cluster.faults().Arm(n, StepFaults::Kind::kDropAfter);
    EXPECT_THAT(killed_process->ProvisionTenant(killed, ProvisionArgs(kTenantA, "A")),
                tmtest::ErrorIs(core::kCanceled));
    env->cluster.cluster.faults().Reset();
    ASSERT_EQ(Status(kTenantA), "provisioning");

    auto again = elsewhere ? env->OtherProcess("process-b", &locks_b, kTerm) : killed_process;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_OK(again->ProvisionTenant(env->ctx(), ProvisionArgs(kTenantA, "A")));
    if (elsewhere) {
      EXPECT_TRUE(
          env->cluster.logs.Find("tenant is held by another operation; waiting for it "
                                 "to end"));
      EXPECT_GE(std::chrono::steady_clock::now() - start, kTerm / 2);
    }
    auto row = Row(kTenantA);
    ASSERT_TRUE(row && row->kpx_project_id);
    EXPECT_EQ(row->status, database::TenantStatus::kProvisioned);
    EXPECT_FALSE(row->status_owner.has_value());
    ExpectOneOfEach(*env, *row->kpx_project_id);

    ExpectForeignUseIsLeftAlone(*env, kTenantA, *row->kpx_project_id, before,
                                [&] { return Status(kTenantA); });
  }
}

// A task of another process for a tenant that a live operation holds waits for it, however
// long it runs (its claim renewed well inside the lease term), and then carries on; the wait
// ends only with the task's own context.
TEST_F(CoordinatorTest, AnotherProcessWaitsForALiveOwner) {
  constexpr auto kTerm = std::chrono::seconds(2);
  auto env = NewEnv();
  TenantLocks locks_a, locks_b;
  auto a = env->OtherProcess("process-a", &locks_a, kTerm);
  auto b = env->OtherProcess("process-b", &locks_b, kTerm);
  env->deployer->Hold();
  core::Error first;
  std::thread ta([&] { first = a->ProvisionTenant(env->ctx(), ProvisionArgs(kTenantA, "A")); });
  env->deployer->WaitEntered();

  // Two and a half lease terms of waiting: the owner's renewals keep the claim its own. They
  // count from the wait's start, not the call's: on a loaded machine the first claim may take
  // seconds. Wherever the end then falls (a claim, a read, a pause), the conflict is the answer.
  auto [brief, end_brief] = core::WithCancel(env->ctx());
  core::Error refused;
  std::thread waiting(
      [&, &brief = brief] { refused = b->ProvisionTenant(brief, ProvisionArgs(kTenantA, "A")); });
  EXPECT_TRUE(tmtest::Eventually(
      [&] {
        return env->cluster.logs.Find("tenant is held by another operation; waiting for it to end")
            .has_value();
      },
      std::chrono::seconds(60)));
  {
    std::unique_ptr<clocking::Timer> brief_end =
        clocking::Real()->AfterFunc(kTerm * 5 / 2, end_brief);
    waiting.join();
  }
  end_brief();
  EXPECT_THAT(refused, tmtest::ErrorIs(database::kTenantConflict));
  EXPECT_EQ(Status(kTenantA), "provisioning");
  EXPECT_EQ(Value("SELECT status_owner FROM tenants WHERE uuid = '" + kTenantA.String() + "'"),
            "process-a");

  core::Error second;
  std::thread tb([&] { second = b->ProvisionTenant(env->ctx(), ProvisionArgs(kTenantA, "A")); });
  env->deployer->Release();
  ta.join();
  tb.join();
  ASSERT_OK(first);
  ASSERT_OK(second);
  auto row = Row(kTenantA);
  ASSERT_TRUE(row && row->kpx_project_id);
  EXPECT_EQ(row->status, database::TenantStatus::kProvisioned);
  ExpectOneOfEach(*env, *row->kpx_project_id);
}

// A wait for a live owner ends with the task's context wherever that end falls: in a claim cut
// short (its statement ended by the deadline), as in the read or the pause between claims, the
// wait reports the conflict it waited on.
TEST_F(CoordinatorTest, AWaitEndedDuringAClaimReportsTheConflict) {
  auto env = NewEnv();
  database::Tenant held;
  held.uuid = kTenantA;
  held.name = "A";
  held.kind = database::TenantKind::kCustomer;
  held.registration_id = env->domain->infra_info.id;
  held.status = database::TenantStatus::kProvisioning;
  held.status_owner = "process-a";
  held.status_lease_term = std::chrono::minutes(10);
  ASSERT_OK(env->db->WithTx(env->ctx(), [&](const core::Context& ctx, database::Executor& ex) {
    return env->db->Tenants().Create(ctx, ex, held).error();
  }));
  auto [wait, end_wait] = core::WithCancel(env->ctx());
  int claims = 0;
  core::Error err = ClaimWaiting(wait, *env->db, clocking::Real(), kTenantA,
                                 std::chrono::milliseconds(1), [&]() -> core::Error {
                                   if (++claims == 1) return database::kTenantConflict;
                                   end_wait();
                                   return wait.Err();  // what the cut statement returns
                                 });
  EXPECT_EQ(claims, 2);
  EXPECT_THAT(err, tmtest::ErrorIs(database::kTenantConflict));
}

// The real clock read `offset` off: a process whose clock is far from the database's. Its
// waits and timers run in real time.
class SkewedProcessClock final : public clocking::Clock {
 public:
  explicit SkewedProcessClock(clocking::Duration offset) : offset_(offset) {}
  core::Signal After(clocking::Duration d) override { return clocking::Real()->After(d); }
  std::unique_ptr<clocking::Timer> AfterFunc(clocking::Duration d,
                                             std::function<void()> f) override {
    return clocking::Real()->AfterFunc(d, std::move(f));
  }
  std::unique_ptr<clocking::Ticker> NewTicker(clocking::Duration d) override {
    return clocking::Real()->NewTicker(d);
  }
  std::unique_ptr<clocking::Timer> NewTimer(clocking::Duration d) override {
    return clocking::Real()->NewTimer(d);
  }
  clocking::Time Now() override { return clocking::Real()->Now() + offset_; }

 private:
  clocking::Duration offset_;
};

// A lease runs on the database's clock, however far off it the owner's clock is: a live owner
// whose clock is hours behind keeps its tenant against another process, and the claim of a
// killed owner whose clock is hours ahead still runs out after one term, so that the task
// delivered to another process converges.
TEST_F(CoordinatorTest, TheLeaseRunsOnTheDatabasesClockWhateverTheOwnersClock) {
  constexpr auto kTerm = std::chrono::seconds(2);
  struct Case {
    std::string name;
    uuidx::UUID tenant;
    clocking::Duration owner_offset;
    bool killed;
  };
  const Case cases[] = {
      {"live owner, clock behind", kTenantA, -std::chrono::hours(3), false},
      {"killed owner, clock ahead", kTenantB, std::chrono::hours(3), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = NewEnv();
    SkewedProcessClock skewed(c.owner_offset);
    TenantLocks locks_a, locks_b;
    auto a = env->OtherProcess("process-a", &locks_a, kTerm, &skewed);
    auto b = env->OtherProcess("process-b", &locks_b, kTerm);
    if (!c.killed) {
      env->deployer->Hold();
      core::Error first;
      std::thread ta([&] { first = a->ProvisionTenant(env->ctx(), ProvisionArgs(c.tenant, "A")); });
      env->deployer->WaitEntered();
      // Two and a half terms: the owner's claim and renewals keep the tenant its own.
      auto [brief, end_brief] = clocking::WithTimeout(env->ctx(), kTerm * 5 / 2);
      EXPECT_THAT(b->ProvisionTenant(brief, ProvisionArgs(c.tenant, "A")),
                  tmtest::ErrorIs(database::kTenantConflict));
      end_brief();
      EXPECT_EQ(Value("SELECT status_owner FROM tenants WHERE uuid = '" + c.tenant.String() + "'"),
                "process-a");
      env->deployer->Release();
      ta.join();
      ASSERT_OK(first);
    } else {
      auto [killed, kill] = core::WithCancel(env->ctx());
      env->cluster.cluster.faults().OnFire(kill);
      env->cluster.cluster.faults().Arm(1, StepFaults::Kind::kDropAfter);
      EXPECT_THAT(a->ProvisionTenant(killed, ProvisionArgs(c.tenant, "A")),
                  tmtest::ErrorIs(core::kCanceled));
      env->cluster.cluster.faults().Reset();
      ASSERT_EQ(Status(c.tenant), "provisioning");
      // Bounded far beyond a term, far short of the owner's lead.
      auto [bounded, end_bounded] = clocking::WithTimeout(env->ctx(), std::chrono::minutes(2));
      ASSERT_OK(b->ProvisionTenant(bounded, ProvisionArgs(c.tenant, "A")));
      end_bounded();
      EXPECT_TRUE(
          env->cluster.logs.Find("tenant is held by another operation; waiting for it to end"));
    }
    auto row = Row(c.tenant);
    ASSERT_TRUE(row && row->kpx_project_id);
    EXPECT_EQ(row->status, database::TenantStatus::kProvisioned);
    EXPECT_FALSE(row->status_owner.has_value());
    ExpectOneOfEach(*env, *row->kpx_project_id);
  }
}

// The database as a server that goes away and comes back: while it is down, every transaction
// fails as one whose connection cannot be made.
class OutageDatabase final : public database::Database {
 public:
  explicit OutageDatabase(database::Database& real) : real_(real) {}
  void Down(bool down) { down_ = down; }
  // The server goes away right after the next transaction that ends in a tenant conflict: a
  // claim that met another owner's lease.
  void DownAfterNextConflict() { down_after_conflict_ = true; }

  core::Error Close() override { return {}; }
  database::ZarnVeltConfigStore& ZarnVeltConfigStore() override {
    return real_.ZarnVeltConfigStore();
  }
  const std::shared_ptr<database::Pool>& Inner() override { return real_.Inner(); }
  database::Registrations& Registrations() override { return real_.Registrations(); }
  database::Tenants& Tenants() override { return real_.Tenants(); }
  database::VADeployments& VADeployments() override { return real_.VADeployments(); }
  core::Error WithTx(const core::Context& ctx, const database::TxFunc& fn) override {
    if (down_) return Refused();
    core::Error err = real_.WithTx(ctx, fn);
    if (core::Is(err, database::kTenantConflict) && down_after_conflict_.exchange(false)) {
      down_ = true;
    }
    return err;
  }
  core::Error WithTxOpts(const core::Context& ctx, std::optional<database::TxOptions> opts,
                         const database::TxFunc& fn) override {
    if (down_) return Refused();
    return real_.WithTxOpts(ctx, opts, fn);
  }

 private:
  static core::Error Refused() {
    return core::WithCause("connection to server failed: Connection refused",
                           database::kUnreachable);
  }
  database::Database& real_;
  std::atomic<bool> down_{false};
  std::atomic<bool> down_after_conflict_{false};
};

// A database that cannot be reached is no failure of the tenant. Down when the task arrives:
// the provisioning fails with the outage before it claims anything. Going down while it runs:
// the claim it cannot end stays only until this process's next delivery of the task, which
// takes it over at once and converges.
TEST_F(CoordinatorTest, ADatabaseOutageLeavesNoClaimBehind) {
  auto outage = std::make_shared<OutageDatabase>(Database());
  auto env = std::make_unique<Env>(outage, registration_id_);
  const Inventory before = env->Snapshot();
  outage->Down(true);
  core::Error err = env->coord->ProvisionTenant(env->ctx(), ProvisionArgs(kTenantA, "A"));
  EXPECT_TRUE(database::IsUnreachable(err)) << err.text();
  outage->Down(false);
  EXPECT_EQ(Status(kTenantA), "absent");
  EXPECT_THAT(Diff(before, env->Snapshot()), IsEmpty());

  env->deployer->Hold();
  std::thread run(
      [&] { err = env->coord->ProvisionTenant(env->ctx(), ProvisionArgs(kTenantA, "A")); });
  env->deployer->WaitEntered();
  outage->Down(true);
  env->deployer->Release();
  run.join();
  EXPECT_TRUE(database::IsUnreachable(err)) << err.text();
  outage->Down(false);
  EXPECT_THAT(Diff(before, env->Snapshot()), IsEmpty()) << "rolled back";

  ASSERT_OK(env->coord->ProvisionTenant(env->ctx(), ProvisionArgs(kTenantA, "A")));
  auto row = Row(kTenantA);
  ASSERT_TRUE(row && row->kpx_project_id);
  EXPECT_EQ(row->status, database::TenantStatus::kProvisioned);
  ExpectOneOfEach(*env, *row->kpx_project_id);
}

// A database that goes down while an operation waits for another owner's claim fails the
// operation with the outage, so that its task is delivered again: never a conflict (a failure
// of the task), nor a deprovisioning that finds nothing to remove.
TEST_F(CoordinatorTest, ADatabaseOutageWhileWaitingForAnOwnerIsNoConflict) {
  auto outage = std::make_shared<OutageDatabase>(Database());
  auto env = std::make_unique<Env>(outage, registration_id_);
  ASSERT_OK(
      db().Exec("INSERT INTO tenants (uuid, name, registration_id, kind, status, "
                "status_expires_at, status_owner) VALUES ('" +
                kTenantA.String() + "', 'A', " + std::to_string(registration_id_) +
                ", 'customer', 'provisioning', now() + interval '1 hour', 'process-b')"));
  struct Case {
    std::string name;
    std::function<core::Error()> run;
  };
  const Case cases[] = {
      {"provisioning",
       [&] { return env->coord->ProvisionTenant(env->ctx(), ProvisionArgs(kTenantA, "A")); }},
      {"deprovisioning", [&] { return env->coord->DeprovisionTenant(env->ctx(), kTenantA); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    outage->DownAfterNextConflict();
    core::Error err = c.run();
    EXPECT_TRUE(database::IsUnreachable(err)) << err.text();
    EXPECT_THAT(err, tmtest::ErrorHasText("failed to read the claimed tenant"));
    outage->Down(false);
    EXPECT_EQ(Status(kTenantA), "provisioning");
    EXPECT_EQ(Value("SELECT status_owner FROM tenants WHERE uuid = '" + kTenantA.String() + "'"),
              "process-b");
  }
}

// A killed run whose row names nothing yet: the deprovisioning finds the tenant's resources by
// their stable keys (tag, derived names, the appliance's name).
TEST_F(CoordinatorTest, DeprovisioningFindsWhatTheRowDoesNotName) {
  auto env = NewEnv();
  const Inventory before = env->Snapshot();
  ASSERT_OK(env->coord->ProvisionTenant(env->ctx(), ProvisionArgs(kTenantA, "A")));
  env->agents.Add(ApplianceAgent(kTenantA));
  // As a run killed before it recorded anything leaves the row.
  ASSERT_OK(db().Exec(
      "UPDATE tenants SET status = 'error', kpx_project_id = NULL, kpx_project_name = NULL, "
      "kpx_va_user_id = NULL, kpx_va_user_name = NULL; DELETE FROM va_deployments"));

  ASSERT_OK(env->coord->DeprovisionTenant(env->ctx(), kTenantA));

  EXPECT_THAT(Diff(before, env->Snapshot()), IsEmpty());
  EXPECT_EQ(env->agents.Count(), 0u);
  EXPECT_EQ(Status(kTenantA), "absent");
}

TEST_F(CoordinatorTest, AFailedApplianceDeletionFailsTheDeprovisioningUntilItSucceeds) {
  auto env = NewEnv();
  const Inventory before = env->Snapshot();
  ASSERT_OK(env->coord->ProvisionTenant(env->ctx(), ProvisionArgs(kTenantA, "A")));
  env->deployer->FailDelete(true);

  EXPECT_THAT(env->coord->DeprovisionTenant(env->ctx(), kTenantA),
              tmtest::ErrorHasText("failed to deprovision tenant " + kTenantA.String() +
                                   ": failed to delete VA: appliance deletion failed"));
  EXPECT_EQ(Status(kTenantA), "error");
  EXPECT_EQ(env->cluster.Snapshot().Count("nova/servers"), 1u);

  env->deployer->FailDelete(false);
  ASSERT_OK(env->coord->DeprovisionTenant(env->ctx(), kTenantA));
  EXPECT_THAT(Diff(before, env->Snapshot()), IsEmpty());
}

// A deprovisioning succeeds only when nothing of the tenant is left: a tidy-up step that
// fails (a group, the service user, an identity-provider rule, the appliance's agents) is
// logged, the rest of the teardown still runs, and the row stays in error; the retry removes
// what is left and deletes the row.
TEST_F(CoordinatorTest, ADeprovisioningThatLeavesSomethingFailsUntilARetryRemovesIt) {
  struct Case {
    std::string name;
    // Makes the step fail once (or until mend); the provisioned row.
    std::function<void(Env&, const database::Tenant&)> spoil;
    std::function<void(Env&)> mend;
    std::string text;
    std::string warning;
  };
  auto inject_keystone = [](const std::string& path) {
    return [path](Env& env, const database::Tenant&) {
      env.cluster.cluster.keystone().Inject("DELETE", path, {httpfake::Reply::Status(500)});
    };
  };
  const Case cases[] = {
      {"reader group",
       [&](Env& env, const database::Tenant& row) {
         inject_keystone("/v3/groups/" + row.reader_group_id)(env, row);
       },
       nullptr, "failed to delete reader group", "failed to delete reader group"},
      {"service user",
       [&](Env& env, const database::Tenant& row) {
         inject_keystone("/v3/users/" + *row.kpx_va_user_id)(env, row);
       },
       nullptr, "failed to delete VA user", "failed to delete VA user"},
      {"identity-provider rule",
       [](Env& env, const database::Tenant&) {
         env.cluster.cluster.panel().Inject(
             "PATCH", "/api/v2/domains/" + env.cluster.domain_id + "/idp/" + kDCIDP + "/",
             {httpfake::Reply::Status(500)});
       },
       nullptr, std::string("failed to remove tenant from IDP \"") + kDCIDP + "\"",
       "failed to remove tenant from IDP group"},
      {"agent manager down", [](Env& env, const database::Tenant&) { env.agents.SetOutage(503); },
       [](Env& env) { env.agents.SetOutage(0); }, "failed to unregister VA agents", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = NewEnv();
    const Inventory before = env->Snapshot();
    ASSERT_OK(env->coord->ProvisionTenant(env->ctx(), ProvisionArgs(kTenantA, "A")));
    env->agents.Add(ApplianceAgent(kTenantA));
    auto row = Row(kTenantA);
    ASSERT_TRUE(row && row->kpx_va_user_id);
    c.spoil(*env, *row);

    EXPECT_THAT(env->coord->DeprovisionTenant(env->ctx(), kTenantA), tmtest::ErrorHasText(c.text));
    EXPECT_EQ(Status(kTenantA), "error");
    // The row names only what is left: the project is gone, and so is its id.
    auto failed = Row(kTenantA);
    ASSERT_TRUE(failed);
    EXPECT_FALSE(failed->kpx_project_id.has_value());
    ExpectRowNamesOnlyWhatExists(*failed, env->Snapshot(), "after the failed deprovisioning");
    if (!c.warning.empty()) {
      auto warned = env->cluster.logs.Find(c.warning);
      ASSERT_TRUE(warned.has_value());
      EXPECT_EQ(warned->level, logcore::Level::kWarn);
    }
    // The rest of the teardown ran: only the failed step's object is left on the cluster.
    EXPECT_LE(Diff(before, env->Snapshot()).size(), 1u);
    EXPECT_EQ(env->Snapshot().Count("keystone/projects"), 1u) << "the tenant project is gone";

    if (c.mend) c.mend(*env);
    ASSERT_OK(env->coord->DeprovisionTenant(env->ctx(), kTenantA));
    EXPECT_THAT(Diff(before, env->Snapshot()), IsEmpty());
    EXPECT_EQ(env->agents.Count(), 0u);
    EXPECT_EQ(Status(kTenantA), "absent");
  }
}

// The stored service-user id may be stale (a user replaced by a run that died before it
// recorded the new one): the user is found by its name too.
TEST_F(CoordinatorTest, DeprovisioningFindsTheServiceUserByItsNameWhenTheStoredIdIsStale) {
  auto env = NewEnv();
  const Inventory before = env->Snapshot();
  ASSERT_OK(env->coord->ProvisionTenant(env->ctx(), ProvisionArgs(kTenantA, "A")));
  ASSERT_OK(db().Exec("UPDATE tenants SET kpx_va_user_id = 'replaced-user-id' WHERE uuid = '" +
                      kTenantA.String() + "'"));
  ASSERT_OK(env->coord->DeprovisionTenant(env->ctx(), kTenantA));
  EXPECT_EQ(env->Snapshot().Count("keystone/users"), 0u);
  EXPECT_THAT(Diff(before, env->Snapshot()), IsEmpty());
}

TEST_F(CoordinatorTest, DeprovisioningAnAbsentOrBusyTenant) {
  auto env = NewEnv();
  std::atomic<int> deprovisioned = 0;
  auto sub = eventbus::Subscribe<events::EventTenantDeprovisioned>(
      *env->domain->event_bus, [&](const core::Context&, const events::EventTenantDeprovisioned&) {
        ++deprovisioned;
        return core::Error();
      });
  ASSERT_OK(env->coord->DeprovisionTenant(env->ctx(), kTenantA));
  EXPECT_TRUE(env->cluster.logs.Find("tenant not found on cluster, nothing to deprovision"));
  EXPECT_EQ(deprovisioned, 1);

  // Held by another process's provisioning: the deprovisioning waits for it within its own
  // context.
  ASSERT_OK(
      db().Exec("INSERT INTO tenants (uuid, name, registration_id, kind, status, "
                "status_expires_at, status_owner) VALUES ('" +
                kTenantA.String() + "', 'A', " + std::to_string(registration_id_) +
                ", 'customer', 'provisioning', now() + interval '1 hour', 'process-b')"));
  env->cluster.cluster.faults().Reset();
  auto [brief, end_brief] = clocking::WithTimeout(env->ctx(), std::chrono::milliseconds(300));
  core::Error err = env->coord->DeprovisionTenant(brief, kTenantA);
  end_brief();
  EXPECT_TRUE(env->cluster.logs.Find("tenant is held by another operation; waiting for it to end"));
  EXPECT_THAT(err, tmtest::ErrorIs(database::kTenantConflict));
  EXPECT_THAT(err, tmtest::ErrorHasText("failed to deprovision tenant " + kTenantA.String() +
                                        ": failed to update tenant status to deprovisioning: "));
  EXPECT_EQ(Status(kTenantA), "provisioning");
  EXPECT_EQ(env->cluster.cluster.faults().Changes(), 0u);
  EXPECT_EQ(deprovisioned, 1);
}

// Re-provisioning a live tenant: nothing changes on the cluster and the appliance keeps its
// service user. When that run fails at any change, its rollback takes nothing of the live
// tenant away.
TEST_F(CoordinatorTest, ReprovisioningALiveTenantDestroysNothing) {
  auto env = NewEnv();
  ASSERT_OK(env->coord->ProvisionTenant(env->ctx(), ProvisionArgs(kTenantA, "A")));
  const auto first = Row(kTenantA);
  const Inventory live = env->Snapshot();

  env->cluster.cluster.faults().Reset();
  ASSERT_OK(env->coord->ProvisionTenant(env->ctx(), ProvisionArgs(kTenantA, "A")));
  const size_t changes = env->cluster.cluster.faults().Changes();
  EXPECT_THAT(Diff(live, env->Snapshot()), IsEmpty());
  EXPECT_EQ(env->deployer->Deploys().size(), 1u);  // the running appliance is left alone
  EXPECT_EQ(Row(kTenantA)->kpx_va_user_id, first->kpx_va_user_id);

  for (size_t n = 1; n <= changes; ++n) {
    SCOPED_TRACE("failing change " + std::to_string(n));
    env->cluster.cluster.faults().Arm(n, StepFaults::Kind::kFail);
    EXPECT_THAT(env->coord->ProvisionTenant(env->ctx(), ProvisionArgs(kTenantA, "A")),
                tmtest::HasStatus(500));
    env->cluster.cluster.faults().Reset();
    EXPECT_THAT(Diff(live, env->Snapshot()), IsEmpty());
    // Nothing of it was replaced: it stays live, the failure is the task's alone, and its row
    // keeps naming what it has.
    EXPECT_EQ(Status(kTenantA), "provisioned");
    auto kept = Row(kTenantA);
    ASSERT_TRUE(kept);
    EXPECT_FALSE(kept->status_expires_at.has_value());
    EXPECT_EQ(kept->kpx_project_id, first->kpx_project_id);
    EXPECT_EQ(kept->kpx_va_user_id, first->kpx_va_user_id);
    EXPECT_EQ(kept->group_id + kept->reader_group_id + kept->support_operator_group_id,
              first->group_id + first->reader_group_id + first->support_operator_group_id);
    ASSERT_OK(env->coord->ProvisionTenant(env->ctx(), ProvisionArgs(kTenantA, "A")));
  }

  // A failed appliance deployment of a live tenant whose appliance is gone: the new service
  // user replaced the recorded one, so the tenant is no longer as it was.
  ASSERT_OK(db().Exec("UPDATE va_deployments SET status = 'failed'"));
  env->deployer->FailDeploy(true);
  EXPECT_THAT(env->coord->ProvisionTenant(env->ctx(), ProvisionArgs(kTenantA, "A")),
              tmtest::ErrorHasText("failed to deploy VA: "));
  EXPECT_EQ(Status(kTenantA), "error");
  // The rollback removed the new user only: the row keeps the project and groups it found.
  auto replaced = Row(kTenantA);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->kpx_project_id, first->kpx_project_id);
  EXPECT_EQ(replaced->group_id, first->group_id);
  EXPECT_FALSE(replaced->kpx_va_user_id.has_value());
  ExpectRowNamesOnlyWhatExists(*replaced, env->Snapshot(), "after the failed re-provisioning");
}

// A tenant that was live once and is now in error (a step of another operation failed) keeps
// its identity-provider rules when a re-provisioning fails: the rollback takes away only the
// rules that run added.
TEST_F(CoordinatorTest, AFailedReprovisioningKeepsTheRulesItFound) {
  auto env = NewEnv();
  ASSERT_OK(env->coord->ProvisionTenant(env->ctx(), ProvisionArgs(kTenantA, "A")));
  ASSERT_OK(
      db().Exec("UPDATE tenants SET status = 'error' WHERE uuid = '" + kTenantA.String() + "'"));
  // One rule of the tenant is missing on the global provider: the run adds it, and takes only
  // that one away again.
  auto rules = env->Rules(kGlobalIDP);
  ASSERT_EQ(rules.size(), 3u);
  ASSERT_OK(webcpx::RemoveTenantRulesFromIDP(env->ctx(), env->cluster.panel, env->cluster.domain_id,
                                             kGlobalIDP, kTenantA.String(),
                                             {"dr_support_operator"}));
  ASSERT_OK(db().Exec("UPDATE va_deployments SET status = 'failed'"));
  env->deployer->FailDeploy(true);
  EXPECT_THAT(env->coord->ProvisionTenant(env->ctx(), ProvisionArgs(kTenantA, "A")),
              tmtest::ErrorHasText("failed to deploy VA: "));
  EXPECT_EQ(Status(kTenantA), "error");
  const std::string tenant = kTenantA.String();
  rules = env->Rules(kGlobalIDP);
  EXPECT_EQ(rules.size(), 2u);
  EXPECT_GE(webcpx::findTenantRule(rules, tenant, "partner_admin|company_admin|protection_admin"),
            0);
  EXPECT_GE(webcpx::findTenantRule(rules, tenant, "readonly_admin|protection_ro_admin"), 0);
  EXPECT_EQ(webcpx::findTenantRule(rules, tenant, "dr_support_operator"), -1);
  EXPECT_EQ(env->Rules(kDCIDP).size(), 3u);
}

// The deadline passes during the appliance deployment: the rollback and the status update
// still run, in the task's cleanup context, and leave the cluster as it was.
TEST_F(CoordinatorTest, ADeadlinePassedInTheDeploymentIsStillRolledBack) {
  clocking::FakeClock clock(std::chrono::system_clock::now());
  auto env = NewEnv(&clock);
  const Inventory before = env->Snapshot();
  auto [task, stop_cleanup] = cleanupctx::New(env->ctx(), std::chrono::minutes(15), &clock);
  env->deployer->Hold();
  core::Error err;
  std::thread run([&] { err = env->coord->ProvisionTenant(task, ProvisionArgs(kTenantA, "A")); });
  env->deployer->WaitEntered();
  clock.Advance(env->unit_env->cfg.provisioning.timeout);
  run.join();
  stop_cleanup();
  EXPECT_THAT(err, tmtest::ErrorIs(core::kDeadlineExceeded));
  EXPECT_THAT(err, tmtest::ErrorHasText("failed to deploy VA: "));
  EXPECT_EQ(Status(kTenantA), "error");
  EXPECT_THAT(Diff(before, env->Snapshot()), IsEmpty());
}

// A tenant without a parent: no parent in the row, the project described by the tenant's
// name alone.
TEST_F(CoordinatorTest, ATenantWithoutParent) {
  auto env = NewEnv();
  TenantProvisionArgs args = ProvisionArgs(kTenantA, "Lone tenant");
  args.parent_tenant = {};
  ASSERT_OK(env->coord->ProvisionTenant(env->ctx(), args));
  auto row = Row(kTenantA);
  ASSERT_TRUE(row && row->kpx_project_id);
  EXPECT_FALSE(row->parent_uuid.has_value());
  auto projects = env->cluster.Snapshot().Where("keystone/projects", "id", *row->kpx_project_id);
  ASSERT_EQ(projects.size(), 1u);
  EXPECT_EQ(projects[0].value("description", ""), "Lone tenant");
}

// The checks that need no change run before the row is claimed: a task that cannot succeed
// leaves no row and changes nothing.
TEST_F(CoordinatorTest, CheapChecksFailBeforeAnythingIsWritten) {
  struct Case {
    std::string name;
    std::function<void(Env&, TenantProvisionArgs&)> spoil;
    std::string text;
  };
  const Case cases[] = {
      {"quota", [](Env&, TenantProvisionArgs& a) { a.quotas.memory_mb = -2; },
       "invalid memory: -2 MB"},
      {"network quota beyond 32 bits",
       [](Env&, TenantProvisionArgs& a) { a.quotas.floating_ip_count = (int64_t{1} << 32) + 5; },
       "invalid floating IP count: 4294967301 (the network service takes at most 2147483647)"},
      {"credential",
       [](Env&, TenantProvisionArgs& a) { a.registration_token_credential_id = "missing"; },
       "failed to retrieve registration token: get credential \"missing\": "},
      {"storage policy",
       [](Env& e, TenantProvisionArgs&) { e.unit_env->cfg.registration.storage_policy_name = ""; },
       "failed to resolve storage policy: storage policy is not configured"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = NewEnv();
    TenantProvisionArgs args = ProvisionArgs(kTenantA, "A");
    c.spoil(*env, args);
    env->cluster.cluster.faults().Reset();
    EXPECT_THAT(env->coord->ProvisionTenant(env->ctx(), args), tmtest::ErrorHasText(c.text));
    EXPECT_EQ(Status(kTenantA), "absent");
    EXPECT_EQ(env->cluster.cluster.faults().Changes(), 0u);
  }
}

TEST_F(CoordinatorTest, TwoTenantsAtOnceBothEndProvisionedWithBothRules) {
  auto env = NewEnv();
  core::Error a, b;
  std::thread ta(
      [&] { a = env->coord->ProvisionTenant(env->ctx(), ProvisionArgs(kTenantA, "A")); });
  std::thread tb(
      [&] { b = env->coord->ProvisionTenant(env->ctx(), ProvisionArgs(kTenantB, "B")); });
  ta.join();
  tb.join();
  ASSERT_OK(a);
  ASSERT_OK(b);
  EXPECT_EQ(Status(kTenantA), "provisioned");
  EXPECT_EQ(Status(kTenantB), "provisioned");
  for (const char* idp : {kGlobalIDP, kDCIDP}) {
    auto rules = env->Rules(idp);
    EXPECT_EQ(rules.size(), 6u) << idp;
    for (const auto& t : {kTenantA, kTenantB}) {
      EXPECT_GE(webcpx::findTenantRule(rules, t.String(), "dr_support_operator"), 0) << idp;
    }
  }
}

// An operation on a tenant waits while another runs on it; a task cancelled while waiting
// ends without touching the tenant.
TEST_F(CoordinatorTest, OperationsOnOneTenantNeverOverlap) {
  auto env = NewEnv();
  env->deployer->Hold();
  core::Error provisioned;
  std::thread first(
      [&] { provisioned = env->coord->ProvisionTenant(env->ctx(), ProvisionArgs(kTenantA, "A")); });
  env->deployer->WaitEntered();

  auto [waiting, cancel] = core::WithCancel(env->ctx());
  core::Error deprovisioned;
  std::thread second([&] { deprovisioned = env->coord->DeprovisionTenant(waiting, kTenantA); });
  // Another tenant is not held up.
  std::thread other([&] { EXPECT_OK(env->coord->DeprovisionTenant(env->ctx(), kTenantB)); });
  other.join();
  cancel();
  second.join();
  EXPECT_THAT(deprovisioned, tmtest::ErrorIs(core::kCanceled));
  EXPECT_EQ(Status(kTenantA), "provisioning");

  env->deployer->Release();
  first.join();
  ASSERT_OK(provisioned);
  EXPECT_EQ(Status(kTenantA), "provisioned");
}

}  // namespace
}  // namespace testenv
}  // namespace provisioning
