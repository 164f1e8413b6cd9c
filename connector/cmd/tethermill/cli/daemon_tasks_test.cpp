// The daemon at work: registrations in its database, tenant tasks from the cloud's task manager
// carried out on the cluster, against the fake cluster and cloud (testing/daemonenv).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "testing/clusterfake/foreign_use.h"
#include "testing/clusterfake/inventory.h"
#include "testing/daemonenv/completion_outcome.h"
#include "testing/daemonenv/daemon_env.h"
#include "testing/daemonenv/diff_kind_counts.h"
#include "testing/daemonenv/enqueue_task.h"
#include "testing/daemonenv/task_arguments.h"
#include "testing/daemonenv/tenant_row.h"
#include "testing/error_matchers.h"
#include "testing/eventually.h"
#include "testing/result_matchers.h"

namespace cli {
namespace {

using namespace std::chrono_literals;
using cloudfake::TaskManager;
using clusterfake::Inventory;
using daemonenv::Cloud;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const uuidx::UUID kTenantA = *uuidx::UUID::Parse("0b7e4f1a-5c2d-4e8f-9a6b-3c1d2e4f5a6b");
const uuidx::UUID kTenantB = *uuidx::UUID::Parse("7c1e2d3f-4a5b-4c6d-8e7f-9a0b1c2d3e4f");

// How long one task may take on a shared machine: a provisioning boots an appliance.
constexpr auto kTaskTime = 180s;

// A provisioning of `tenant` with the default quota limits.
json ProvisionArgument(const uuidx::UUID& tenant, const std::string& name) {
  return daemonenv::ProvisionArgument(tenant.String(), name);
}

json TenantArgument(const uuidx::UUID& tenant) { return {{"tenant", {{"uuid", tenant.String()}}}}; }

json RedeployArgument(const uuidx::UUID& tenant) {
  return {{"tenant", {{"uuid", tenant.String()}, {"name", "Customer A"}}},
          {"registration_token_credential_id", Cloud::kCredentialID},
          {"va_personal_tenant_id", Cloud::kPersonalTenant}};
}

// A completion of the task manager's fake that succeeded.
const json kOk = json::parse(R"({"code":"ok","payload":null})");

// The final completion of task `id` (null when none came within `timeout`): one other than
// "abandoned", which the task manager answers by giving the task out again.
json CompletionOf(Cloud& cloud, int64_t id, std::chrono::milliseconds timeout = kTaskTime) {
  if (!cloud.tasks.WaitFor(
          id, [](const auto& rec) { return rec.state == "completed"; }, timeout)) {
    return nullptr;
  }
  return json::parse(cloud.tasks.Task(id).completions.back());
}

// A task given out again was left "abandoned" each time before its final completion (or not
// completed at all): never completed twice.
void ExpectCompletedOnce(Cloud& cloud, int64_t id) {
  std::vector<std::string> outcomes = daemonenv::Outcomes(cloud.tasks.Task(id));
  ASSERT_FALSE(outcomes.empty()) << "task " << id;
  outcomes.pop_back();
  EXPECT_THAT(outcomes, ::testing::Each(std::string("abandoned"))) << "task " << id;
}

class DaemonTasksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tmtest::PgAvailable()) GTEST_SKIP() << "TETHERMILL_TEST_PG is not set";
    auto env = daemonenv::DaemonEnv::Create({.binary = TM_BINARY_PATH});
    ASSERT_OK(env);
    env_ = std::move(*env);
    reg_ = daemonenv::Registration::Numbered(1);
    ASSERT_OK(env_->AddRegistration(reg_));
  }

  void TearDown() override {
    if (HasFailure() && env_) std::cerr << "daemon output:\n" << env_->Logs();
  }

  // Hands a task to the task manager; its id.
  int64_t Enqueue(const std::string& type, const json& argument, Cloud* cloud = nullptr) {
    const int64_t id = ++next_task_;
    daemonenv::EnqueueTask((cloud ? *cloud : env_->cloud).tasks, id, type, argument);
    return id;
  }

  json Completion(int64_t id, std::chrono::milliseconds timeout = kTaskTime) {
    return CompletionOf(env_->cloud, id, timeout);
  }

  // Hands a task over and waits for its completion.
  json Run(const std::string& type, const json& argument) {
    return Completion(Enqueue(type, argument));
  }

  std::optional<database::Tenant> Row(const uuidx::UUID& tenant) {
    return daemonenv::TenantRow(env_->store(), tenant);
  }

  // Everything on the cluster, the services' quota records included.
  Inventory Snapshot() { return Inventory::Of(env_->cluster); }

  // The appliance VMs of a tenant: "STATUS" or "STATUS/task" each.
  std::vector<std::string> Appliances(const uuidx::UUID& tenant) {
    std::vector<std::string> out;
    for (const json& s :
         Inventory::Of(env_->cluster).Where("nova/servers", "name", "zv-va-" + tenant.String())) {
      const json task = s.value("OS-EXT-STS:task_state", json());
      out.push_back(s.value("status", "") + (task.is_null() ? "" : "/" + task.get<std::string>()));
    }
    return out;
  }

  // What one provisioned tenant holds: its project, three groups, the appliance's user, the
  // appliance VM, and its rules in both identity providers of the registration.
  void ExpectProvisioned(const uuidx::UUID& tenant) {
    auto row = Row(tenant);
    ASSERT_TRUE(row && row->kpx_project_id);
    EXPECT_EQ(row->status, database::TenantStatus::kProvisioned);
    const Inventory inv = Inventory::Of(env_->cluster);
    EXPECT_EQ(inv.Where("keystone/projects", "id", *row->kpx_project_id).size(), 1u);
    for (const std::string& g :
         {row->group_id, row->reader_group_id, row->support_operator_group_id}) {
      EXPECT_EQ(inv.Where("keystone/groups", "id", g).size(), 1u) << g;
    }
    EXPECT_EQ(inv.Where("keystone/users", "name", row->kpx_va_user_name.value_or("")).size(), 1u);
    EXPECT_EQ(inv.Where("nova/servers", "name", "zv-va-" + tenant.String()).size(), 1u);
  }

  std::unique_ptr<daemonenv::DaemonEnv> env_;
  daemonenv::Registration reg_;
  int64_t next_task_ = 0;
};

// A complete registration's row is all the daemon needs to take the registration's work; its
// client secret, stored encrypted, reaches no log line.
TEST_F(DaemonTasksTest, StartsAndStopsWithACompleteRegistration) {
  ASSERT_OK(env_->Start());
  // Its unit polls the registration's task queue with a token of the registration's client.
  ASSERT_TRUE(tmtest::Eventually([&] { return env_->cloud.tasks.OpenPolls() > 0; }, 60s));
  const auto forms = env_->cloud.idp.Forms();
  ASSERT_FALSE(forms.empty());
  EXPECT_EQ(forms[0].Get("client_id"), reg_.client_id);
  EXPECT_EQ(forms[0].Get("client_secret"), reg_.client_secret);
  const auto issued = env_->cloud.idp.Issued();
  ASSERT_FALSE(env_->cloud.tasks.PollTokens().empty());
  EXPECT_THAT(issued, ::testing::Contains(env_->cloud.tasks.PollTokens()[0]));
  auto status = env_->Stop();
  ASSERT_OK(status);
  EXPECT_EQ(*status, (tmtest::ExitStatus{.code = 0}));
  EXPECT_EQ(env_->Logs().find(reg_.client_secret), std::string::npos);
  EXPECT_THAT(env_->db().QueryValue("SELECT count(*) FROM registrations WHERE client_secret::text "
                                    "LIKE '%" +
                                    reg_.client_secret + "%'"),
              tmtest::IsOkAndHolds(std::string("0")));
}

// One tenant through every task type: each completes with its result, and the cluster holds
// what the tenant's state asks for after each.
TEST_F(DaemonTasksTest, EveryTaskTypeInTurnForOneTenant) {
  ASSERT_OK(env_->Start());
  const Inventory before = Snapshot();

  ASSERT_EQ(Run("zarn_velt_tenant_provision", ProvisionArgument(kTenantA, "Customer A")), kOk);
  ExpectProvisioned(kTenantA);
  const std::string project = Row(kTenantA)->kpx_project_id.value_or("");
  EXPECT_EQ(env_->cluster.nova().QuotaLimit(project, "cores"), 8);
  EXPECT_THAT(Appliances(kTenantA), ElementsAre("ACTIVE"));
  // The appliance got the registration token from the credential store; it reached no log.
  EXPECT_EQ(env_->Logs().find(Cloud::kRegistrationToken), std::string::npos);
  EXPECT_EQ(env_->Logs().find(reg_.client_secret), std::string::npos);
  const Inventory provisioned = Snapshot();

  ASSERT_EQ(Run("zarn_velt_tenant_update_quotas",
                {{"tenant_uuid", kTenantA.String()},
                 {"internet_access", true},
                 {"new_quota_limits",
                  {daemonenv::QuotaLimit("zarn_velt_vcpus", 16),
                   daemonenv::QuotaLimit("zarn_velt_vram", int64_t{32} << 30)}},
                 {"image_upload", true}}),
            kOk);
  EXPECT_EQ(env_->cluster.nova().QuotaLimit(project, "cores"), 16);
  EXPECT_EQ(env_->cluster.nova().QuotaLimit(project, "ram"), 32768);
  // Only the project's quota records changed.
  for (const std::string& line : clusterfake::Diff(provisioned, Snapshot())) {
    EXPECT_THAT(line, ::testing::MatchesRegex("~ (nova|neutron|cinder)/quotas " + project));
  }

  ASSERT_EQ(Run("zarn_velt_disable_customer", TenantArgument(kTenantA)), kOk);
  EXPECT_EQ(env_->TenantStatus(kTenantA), "disabled");
  EXPECT_THAT(Appliances(kTenantA), ElementsAre("SHUTOFF"));

  ASSERT_EQ(Run("zarn_velt_enable_customer", TenantArgument(kTenantA)), kOk);
  EXPECT_EQ(env_->TenantStatus(kTenantA), "provisioned");
  EXPECT_THAT(Appliances(kTenantA), ElementsAre(::testing::AnyOf("ACTIVE", "SHUTOFF/powering-on")));

  ASSERT_EQ(Run("zarn_velt_soft_delete_customer", TenantArgument(kTenantA)), kOk);
  EXPECT_EQ(env_->TenantStatus(kTenantA), "soft_deleted");
  EXPECT_THAT(Appliances(kTenantA), ElementsAre("SHELVED_OFFLOADED"));

  ASSERT_EQ(Run("zarn_velt_undelete_customer", TenantArgument(kTenantA)), kOk);
  EXPECT_EQ(env_->TenantStatus(kTenantA), "disabled");
  EXPECT_THAT(Appliances(kTenantA), ElementsAre("SHELVED_OFFLOADED"));

  // An appliance is redeployed only for a tenant in service: refused while disabled, with
  // nothing changed; done once the tenant is enabled again.
  const Inventory disabled = Snapshot();
  EXPECT_EQ(
      daemonenv::CompletionOutcome(Run("zarn_velt_va_redeploy", RedeployArgument(kTenantA)).dump()),
      "error ZarnVeltConnector/TenantRedeployVAError");
  EXPECT_THAT(clusterfake::Diff(disabled, Snapshot()), IsEmpty());
  ASSERT_EQ(Run("zarn_velt_enable_customer", TenantArgument(kTenantA)), kOk);
  const auto old_servers =
      Inventory::Of(env_->cluster).Where("nova/servers", "name", "zv-va-" + kTenantA.String());
  ASSERT_EQ(old_servers.size(), 1u);
  ASSERT_EQ(Run("zarn_velt_va_redeploy", RedeployArgument(kTenantA)), kOk);
  const auto new_servers =
      Inventory::Of(env_->cluster).Where("nova/servers", "name", "zv-va-" + kTenantA.String());
  ASSERT_EQ(new_servers.size(), 1u);
  EXPECT_NE(new_servers[0]["id"], old_servers[0]["id"]) << "a new appliance VM";
  ExpectProvisioned(kTenantA);

  ASSERT_EQ(Run("zarn_velt_tenant_deprovision", TenantArgument(kTenantA)), kOk);
  EXPECT_EQ(env_->TenantStatus(kTenantA), "absent");
  // Nothing of the tenant is left; the image cache of the appliance build stays for the next.
  std::vector<std::string> left = clusterfake::Diff(before, Snapshot());
  EXPECT_THAT(daemonenv::DiffKindCounts(left), (std::map<std::string, int>{{"+ glance/images", 1}}))
      << ::testing::PrintToString(left);

  // A hard delete of a tenant that is gone already finds nothing to do.
  const Inventory gone = Snapshot();
  ASSERT_EQ(Run("zarn_velt_hard_delete_customer", TenantArgument(kTenantA)), kOk);
  EXPECT_THAT(clusterfake::Diff(gone, Snapshot()), IsEmpty());

  auto status = env_->Stop();
  ASSERT_OK(status);
  EXPECT_EQ(*status, (tmtest::ExitStatus{.code = 0}));
}

// Tasks that cannot be carried out complete with the error code of their task type, and change
// nothing on the cluster.
TEST_F(DaemonTasksTest, TasksThatCannotBeCarriedOutCompleteWithTheirErrorCode) {
  ASSERT_OK(env_->Start());
  const Inventory before = Snapshot();
  const json nil_tenant = {{"tenant", json::object()}};
  json no_credential = ProvisionArgument(kTenantA, "A");
  no_credential.erase("registration_token_credential_id");
  json no_uuid = ProvisionArgument(kTenantA, "A");
  no_uuid["tenant"].erase("uuid");
  const struct {
    std::string type;
    json argument;
    std::string outcome;
  } cases[] = {
      {"zarn_velt_tenant_provision", no_uuid, "TenantProvisionError"},
      {"zarn_velt_tenant_provision", no_credential, "TenantProvisionError"},
      {"zarn_velt_tenant_provision",
       {{"tenant", {{"uuid", "not-a-uuid"}}}},
       "TenantProvisionError"},
      {"zarn_velt_tenant_deprovision", nil_tenant, "TenantDeprovisionError"},
      {"zarn_velt_disable_customer", TenantArgument(kTenantB), "TenantDisableError"},
      {"zarn_velt_enable_customer", TenantArgument(kTenantB), "TenantEnableError"},
      {"zarn_velt_soft_delete_customer", TenantArgument(kTenantB), "TenantSoftDeleteError"},
      {"zarn_velt_undelete_customer", TenantArgument(kTenantB), "TenantRecoverError"},
      // A lifecycle task without a tenant is refused, not reported done for nothing.
      {"zarn_velt_disable_customer", nil_tenant, "TenantDisableError"},
      {"zarn_velt_enable_customer", nil_tenant, "TenantEnableError"},
      {"zarn_velt_soft_delete_customer", nil_tenant, "TenantSoftDeleteError"},
      {"zarn_velt_hard_delete_customer", nil_tenant, "TenantHardDeleteError"},
      {"zarn_velt_undelete_customer", nil_tenant, "TenantRecoverError"},
      {"zarn_velt_tenant_update_quotas", {{"tenant_uuid", ""}}, "UpdateTenantQuotasError"},
      {"zarn_velt_tenant_update_quotas",
       {{"tenant_uuid", kTenantB.String()}, {"new_quota_limits", json::array()}},
       "UpdateTenantQuotasError"},
      {"zarn_velt_va_redeploy", nil_tenant, "TenantRedeployVAError"},
      {"zarn_velt_va_redeploy", RedeployArgument(kTenantB), "TenantRedeployVAError"},
      {"zarn_velt_tenant_provision ", ProvisionArgument(kTenantA, "A"),
       "UnknownProvisioningTaskType"},
      {"Zarn_velt_tenant_provision", ProvisionArgument(kTenantA, "A"),
       "UnknownProvisioningTaskType"},
  };
  std::vector<int64_t> ids;
  for (const auto& c : cases) ids.push_back(Enqueue(c.type, c.argument));
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(cases[i].type + " " + cases[i].argument.dump());
    const json done = Completion(ids[i]);
    EXPECT_EQ(daemonenv::CompletionOutcome(done.dump()),
              "error ZarnVeltConnector/" + cases[i].outcome)
        << done;
    if (done.is_object()) {
      EXPECT_EQ(done.value("payload", json("missing")), nullptr);
    }
  }
  EXPECT_THAT(clusterfake::Diff(before, Snapshot()), IsEmpty());
  EXPECT_EQ(env_->TenantStatus(kTenantB), "absent");
}

// Provisioning tasks of two tenants run side by side and both succeed; two tasks of one tenant
// run one after the other: a quota update handed out while the tenant's provisioning runs waits
// for it, so its quotas are the ones that stay.
TEST_F(DaemonTasksTest, TwoTenantsAtOnceAndOneTenantsTasksOneAfterTheOther) {
  ASSERT_OK(env_->Start());
  const int64_t a = Enqueue("zarn_velt_tenant_provision", ProvisionArgument(kTenantA, "A"));
  const int64_t b = Enqueue("zarn_velt_tenant_provision", ProvisionArgument(kTenantB, "B"));
  // Handed out once tenant A's provisioning has begun, so that it cannot run first.
  ASSERT_TRUE(tmtest::Eventually([&] { return env_->TenantStatus(kTenantA) == "provisioning"; },
                                 kTaskTime));
  const int64_t update =
      Enqueue("zarn_velt_tenant_update_quotas",
              {{"tenant_uuid", kTenantA.String()},
               {"internet_access", true},
               {"new_quota_limits", {daemonenv::QuotaLimit("zarn_velt_vcpus", 24)}}});
  EXPECT_EQ(Completion(a), kOk);
  EXPECT_EQ(Completion(b), kOk);
  EXPECT_EQ(Completion(update), kOk);
  ExpectProvisioned(kTenantA);
  ExpectProvisioned(kTenantB);
  const std::string project_a = Row(kTenantA)->kpx_project_id.value_or("");
  EXPECT_EQ(env_->cluster.nova().QuotaLimit(project_a, "cores"), 24);

  // In the cluster's request log, tenant A's quota update comes after the whole of its
  // provisioning (whose appliance VM is made near its end).
  const auto requests = env_->cluster.OpenStackRequests();
  std::optional<size_t> vm_create, update_set;
  for (size_t i = 0; i < requests.size(); ++i) {
    const auto& r = requests[i];
    if (r.method == "POST" && r.path.ends_with("/servers") &&
        r.body.find("zv-va-" + kTenantA.String()) != std::string::npos) {
      vm_create = i;
    }
    if (r.method == "PUT" && r.path.find(project_a) != std::string::npos &&
        r.body.find("\"cores\":24") != std::string::npos && !update_set) {
      update_set = i;
    }
  }
  ASSERT_TRUE(vm_create && update_set);
  EXPECT_LT(*vm_create, *update_set);
}

// A registration whose row is gone has no unit after the daemon's next start, while another
// registration's unit goes on working. The gone one is the newer, whose unit agent control
// would start first.
TEST_F(DaemonTasksTest, ADeletedRegistrationHasNoUnitAtTheNextStart) {
  Cloud& other = env_->AddCloud();
  daemonenv::Registration newer = daemonenv::Registration::Numbered(2);
  newer.datacenter_url = other.Url();
  ASSERT_OK(env_->AddRegistration(newer));
  ASSERT_OK(env_->Start());
  ASSERT_TRUE(tmtest::Eventually([&] { return env_->cloud.tasks.OpenPolls() > 0; }, 60s));
  ASSERT_TRUE(tmtest::Eventually([&] { return other.tasks.OpenPolls() > 0; }, 60s));

  ASSERT_OK(env_->DeleteRegistration(newer.uuid));
  auto status = env_->Stop();
  ASSERT_OK(status);
  EXPECT_EQ(*status, (tmtest::ExitStatus{.code = 0}));
  const int64_t polls = other.tasks.Polls();
  const size_t tokens = other.idp.Count();

  ASSERT_OK(env_->Start());
  // The remaining registration's unit takes a task and carries it out...
  EXPECT_EQ(daemonenv::CompletionOutcome(
                Run("zarn_velt_hard_delete_customer", TenantArgument(kTenantA)).dump()),
            "ok");
  // ...and the deleted one's cloud hears nothing.
  EXPECT_EQ(other.tasks.Polls(), polls);
  EXPECT_EQ(other.tasks.OpenPolls(), 0);
  EXPECT_EQ(other.idp.Count(), tokens);
}

// One failure at boot does not leave a registration without task processing: a unit whose
// start failed (the connector's configuration row was missing) is started again after a
// back-off, with no other event, once the row is there.
TEST_F(DaemonTasksTest, AUnitThatFailedToStartIsStartedAgainAfterABackOff) {
  ASSERT_OK(env_->DeleteConfigurationRow());
  ASSERT_OK(env_->Start());
  ASSERT_TRUE(
      env_->daemon()->WaitForOutput(tmtest::Stream::kStdout, "\"msg\":\"create failed\"", 60s));
  EXPECT_EQ(env_->cloud.tasks.Polls(), 0);

  ASSERT_OK(env_->RestoreConfigurationRow());
  EXPECT_TRUE(tmtest::Eventually([&] { return env_->cloud.tasks.OpenPolls() > 0; }, 60s));
}

// SIGTERM while a provisioning waits for its appliance: the task completes "abandoned" before
// the daemon exits, and delivered again after the restart it completes the tenant, with one
// of each resource.
TEST_F(DaemonTasksTest, ATaskRunningAtSIGTERMIsAbandonedAndCompletesWhenDeliveredAgain) {
  env_->cloud.AgentsOnline(false);
  ASSERT_OK(env_->Start());
  const int64_t first = Enqueue("zarn_velt_tenant_provision", ProvisionArgument(kTenantA, "A"));
  ASSERT_TRUE(env_->daemon()->WaitForOutput(
      tmtest::Stream::kStdout, "\"msg\":\"waiting for VA agent registration in HJQ\"", kTaskTime));

  auto status = env_->Stop(SIGTERM);
  ASSERT_OK(status);
  EXPECT_EQ(*status, (tmtest::ExitStatus{.code = 0}));
  const auto rec = env_->cloud.tasks.Task(first);
  ASSERT_EQ(rec.completions.size(), 1u);
  EXPECT_EQ(daemonenv::CompletionOutcome(rec.completions[0]), "abandoned") << rec.completions[0];
  EXPECT_EQ(rec.state, "enqueued");
  EXPECT_NE(env_->TenantStatus(kTenantA), "provisioned");

  // The task manager gives the abandoned task out again to the daemon started again.
  env_->cloud.AgentsOnline(true);
  ASSERT_OK(env_->Start());
  EXPECT_EQ(Completion(first), kOk);
  const auto again = env_->cloud.tasks.Task(first);
  EXPECT_EQ(again.handed_out, 2);
  EXPECT_THAT(daemonenv::Outcomes(again), ElementsAre("abandoned", "ok"));
  ExpectProvisioned(kTenantA);
}

// The task manager gives a running provisioning out again (its heartbeats stalled past the
// task manager's time-out): the new delivery joins the running operation, which carries on
// instead of starting over, and the task is completed once with the tenant provisioned.
TEST_F(DaemonTasksTest, ATaskGivenOutAgainWhileItRunsJoinsTheRunningProvisioning) {
  // Beats every 6 s, failures tolerated for 18 s; the task manager gives a task out again after
  // 10 s without a beat. Only the stalled beat makes that silence: a beat late on a loaded
  // machine does not, and the new delivery has 8 s to join before the first run gives up.
  auto env = daemonenv::DaemonEnv::Create(
      {.binary = TM_BINARY_PATH, .tasks = {.ack_timeout = 10s, .heartbeat_timeout = 10s}});
  ASSERT_OK(env);
  env_ = std::move(*env);
  ASSERT_OK(env_->AddRegistration(reg_));
  env_->cloud.AgentsOnline(false);
  ASSERT_OK(env_->Start());
  const int64_t task = ++next_task_;
  daemonenv::EnqueueTask(env_->cloud.tasks, task, "zarn_velt_tenant_provision",
                         ProvisionArgument(kTenantA, "A"), "18s");
  ASSERT_TRUE(env_->daemon()->WaitForOutput(
      tmtest::Stream::kStdout, "\"msg\":\"waiting for VA agent registration in HJQ\"", kTaskTime));
  const std::string joining = "task is already running in this process; joining it";
  const int starts = env_->cloud.tasks.Task(task).starts;
  const size_t joined = env_->LogLines(joining).size();
  // The next beat is never answered: 16 s without one.
  TaskManager::Fault stall;
  stall.stall = true;
  env_->cloud.tasks.Script(TaskManager::Call::kHeartbeat, {stall});
  // The delivery that the stall brought about, not an earlier one.
  ASSERT_TRUE(env_->cloud.tasks.WaitFor(
      task, [&](const auto& r) { return r.starts > starts; }, kTaskTime));
  ASSERT_TRUE(
      tmtest::Eventually([&] { return env_->LogLines(joining).size() > joined; }, kTaskTime));
  env_->cloud.AgentsOnline(true);
  EXPECT_EQ(Completion(task), kOk);
  EXPECT_EQ(env_->cloud.tasks.Task(task).completions.size(), 1u);
  // The provisioning ran once, for every delivery.
  EXPECT_EQ(env_->LogLines("provision tenant").size(), 1u);
  ExpectProvisioned(kTenantA);
}

// A task manager that takes the task's calls but never answers one about its progress or its
// activities: the provisioning runs as it would without them, and the task is completed, since
// progress is best effort and each of those calls gives up after its own time limit.
TEST_F(DaemonTasksTest, ProgressAndActivityCallsNeverAnsweredDoNotHoldTheProvisioning) {
  TaskManager::Fault stall;
  stall.stall = true;
  for (auto call : {TaskManager::Call::kTaskProgress, TaskManager::Call::kActivityCreate,
                    TaskManager::Call::kActivityProgress, TaskManager::Call::kActivityComplete}) {
    env_->cloud.tasks.Script(call, std::vector<TaskManager::Fault>(500, stall));
  }
  ASSERT_OK(env_->Start());
  const int64_t task = Enqueue("zarn_velt_tenant_provision", ProvisionArgument(kTenantA, "A"));
  EXPECT_EQ(Completion(task), kOk);
  const auto rec = env_->cloud.tasks.Task(task);
  EXPECT_EQ(rec.completions.size(), 1u);
  EXPECT_EQ(rec.handed_out, 1);
  ExpectProvisioned(kTenantA);
  // The stalled calls were made and given up: the faults above were met, not skipped.
  EXPECT_FALSE(env_->LogLines("failed to create activity").empty());
}

// SIGTERM while a provisioning undoes its work for longer than the daemon's 30 s cleanup grace
// (every cluster call answered 3 s late): the task keeps beating until the undo has ended, the
// exit waits for the undo, and the task is completed "abandoned" with nothing of the tenant
// left on the cluster.
TEST_F(DaemonTasksTest, SIGTERMDuringAnUndoWaitsForItAndKeepsTheTaskAlive) {
  env_->cloud.AgentsOnline(false);
  ASSERT_OK(env_->Start());
  const Inventory before = Snapshot();
  const int64_t task = Enqueue("zarn_velt_tenant_provision", ProvisionArgument(kTenantA, "A"));
  ASSERT_TRUE(env_->daemon()->WaitForOutput(
      tmtest::Stream::kStdout, "\"msg\":\"waiting for VA agent registration in HJQ\"", kTaskTime));
  env_->cluster.faults().SetLatency(3s);
  const auto stopped = std::chrono::steady_clock::now();
  auto status = env_->Stop(SIGTERM, std::chrono::minutes(10));
  env_->cluster.faults().SetLatency(0s);
  ASSERT_OK(status);
  EXPECT_EQ(*status, (tmtest::ExitStatus{.code = 0}));
  EXPECT_GT(std::chrono::steady_clock::now() - stopped, 35s) << "the undo was not slow enough";

  const auto rec = env_->cloud.tasks.Task(task);
  ASSERT_FALSE(rec.heartbeat_times.empty());
  EXPECT_GT(rec.heartbeat_times.back() - stopped, 35s) << "heartbeats ended with the grace";
  EXPECT_EQ(rec.handed_out, 1);
  ASSERT_EQ(rec.completions.size(), 1u);
  EXPECT_EQ(daemonenv::CompletionOutcome(rec.completions[0]), "abandoned") << rec.completions[0];
  EXPECT_EQ(env_->TenantStatus(kTenantA), "error");
  // The appliance build's cache image stays for the next provisioning.
  const std::vector<std::string> left = clusterfake::Diff(before, Snapshot());
  EXPECT_THAT(daemonenv::DiffKindCounts(left), (std::map<std::string, int>{{"+ glance/images", 1}}))
      << ::testing::PrintToString(left);
}

// Convergence of the whole process: the daemon killed (SIGKILL) at the k-th change that the
// provisionings make on the cluster, the change made and its answer lost, then started again;
// the tasks, given out again by the task manager once their heartbeats stopped, end with the
// tenants provisioned, one of each resource and nothing else: the same as a clean run. Another
// project's port and router interface on the internet network that every tenant is attached
// to stay as they were.
//
// Two scenarios:
// - one tenant, killed at every one of its changes (under ThreadSanitizer at every fourth and
//   the last): the same points in every run;
// - two tenants at once, the second joining the appliance image upload that the first one
//   started, killed at every fourth of their changes (under ThreadSanitizer every twelfth) and
//   the last. The two provisionings interleave their changes differently from run to run, so
//   the k-th change is not the same point each time: the steps sample the pair's points, and
//   every step more costs a daemon's restart and a lease term.
// Each case runs the same code as its neighbours up to another point, then whole
// provisionings after the restart; together they are the longest tests of the daemon.

// The highest step tried (one provisioning makes 37 changes today, two 71); more changes fail
// every step's test.
constexpr int kMaxChanges = 96;

#if defined(__SANITIZE_THREAD__)
constexpr bool kUnderTSan = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kUnderTSan = true;
#else
constexpr bool kUnderTSan = false;
#endif
#else
constexpr bool kUnderTSan = false;
#endif

struct KillScenario {
  const char* name;
  int tenants;      // 1 or 2
  int stride;       // the changes tried: 1, 1 + stride, ... and the last
  int tsan_stride;  // the same under ThreadSanitizer
};

constexpr KillScenario kOneTenant{"one tenant", 1, 1, 4};
constexpr KillScenario kSharedUpload{"two tenants sharing the upload", 2, 4, 12};

// The appliance's log line of a provisioning that joins an upload in flight.
constexpr char kJoinedUpload[] = "VA image upload already in progress, waiting";

// An uploaded appliance image reads "saving" for up to five minutes (the upload polls it every
// second), so that a provisioning that reaches the image after the first one started its
// upload joins that upload instead of finding the image made.
void HoldApplianceUploads(clusterfake::Cluster& cluster) { cluster.glance().SetSavingReads(300); }

// Lets the held upload end once a provisioning of the running daemon joined it, or the daemon
// ended (it was killed before); whether one joined.
bool ReleaseOnceJoined(daemonenv::DaemonEnv& env) {
  bool joined = false;
  (void)tmtest::Eventually(
      [&] {
        joined = !env.LogLines(kJoinedUpload).empty();
        return joined || !env.daemon() || env.daemon()->Wait(0ms).has_value();
      },
      kTaskTime);
  env.cluster.glance().EndScriptedReads();
  return joined;
}

// Another project's use of the internet network, which every tenant is attached to.
clusterfake::ForeignUse SeedForeignUseOfInternet(clusterfake::Cluster& cluster) {
  const std::vector<json> nets =
      Inventory::Of(cluster).Where("neutron/networks", "name", json("public"));
  if (nets.size() != 1) return {};
  return clusterfake::SeedForeignUse(cluster.neutron(), nets[0]["id"].get<std::string>(), "p-admin",
                                     "203.0.113.0/24");
}

// The scenario's provisioning tasks, handed over at once: ids 1 (tenant A) and 2 (tenant B).
void EnqueueProvisionings(Cloud& cloud, const KillScenario& s) {
  daemonenv::EnqueueTask(cloud.tasks, 1, "zarn_velt_tenant_provision",
                         ProvisionArgument(kTenantA, "A"));
  if (s.tenants == 2) {
    daemonenv::EnqueueTask(cloud.tasks, 2, "zarn_velt_tenant_provision",
                           ProvisionArgument(kTenantB, "B"));
  }
}

// A clean run of a scenario: the changes it makes, and what it makes, changes and removes by
// kind.
struct CleanProvisioning {
  size_t changes = 0;
  std::map<std::string, int> diff;
  std::string failure;  // why it could not be measured
};

CleanProvisioning MeasureCleanProvisioning(const KillScenario& s) {
  CleanProvisioning out;
  auto env = daemonenv::DaemonEnv::Create({.binary = TM_BINARY_PATH});
  if (!env.ok()) {
    out.failure = env.error().text();
    return out;
  }
  daemonenv::DaemonEnv& e = **env;
  if (core::Error err = e.AddRegistration(daemonenv::Registration::Numbered(1))) {
    out.failure = err.text();
    return out;
  }
  if (SeedForeignUseOfInternet(e.cluster).port.empty()) {
    out.failure = "the cluster has no internet network to seed";
    return out;
  }
  if (s.tenants == 2) HoldApplianceUploads(e.cluster);
  const Inventory before = Inventory::Of(e.cluster);
  if (core::Error err = e.Start()) {
    out.failure = err.text();
    return out;
  }
  e.cluster.faults().Reset();
  EnqueueProvisionings(e.cloud, s);
  if (s.tenants == 2 && !ReleaseOnceJoined(e)) {
    out.failure = "the second provisioning did not join the first one's upload:\n" + e.Logs();
    return out;
  }
  for (int64_t id = 1; id <= s.tenants; ++id) {
    const json done = CompletionOf(e.cloud, id);
    if (done != kOk) {
      out.failure = "a clean provisioning ended with " + done.dump() + ":\n" + e.Logs();
      return out;
    }
  }
  out.changes = e.cluster.faults().Changes();
  out.diff = daemonenv::DiffKindCounts(clusterfake::Diff(before, Inventory::Of(e.cluster)));
  return out;
}

// Measured once per process and scenario.
const CleanProvisioning& Clean(const KillScenario& s) {
  if (s.tenants == 1) {
    static const CleanProvisioning one = MeasureCleanProvisioning(kOneTenant);
    return one;
  }
  static const CleanProvisioning two = MeasureCleanProvisioning(kSharedUpload);
  return two;
}

class KilledProvisioningTest : public DaemonTasksTest {
 protected:
  // Steps beyond the scenario's last change, and those between its strides, are skipped
  // before anything is set up.
  void SetUpFor(const KillScenario& s, int k) {
    if (!tmtest::PgAvailable()) GTEST_SKIP() << "TETHERMILL_TEST_PG is not set";
    const CleanProvisioning& clean = Clean(s);
    ASSERT_EQ(clean.failure, "");
    ASSERT_LE(clean.changes, static_cast<size_t>(kMaxChanges)) << "raise kMaxChanges";
    if (static_cast<size_t>(k) > clean.changes) {
      GTEST_SKIP() << s.name << ": the provisionings make " << clean.changes << " changes";
    }
    const int stride = kUnderTSan ? s.tsan_stride : s.stride;
    if ((k - 1) % stride != 0 && static_cast<size_t>(k) != clean.changes) {
      GTEST_SKIP() << s.name << ": every " << stride << "th change and the last one";
    }
    DaemonTasksTest::SetUp();
  }

  void KillAtAndConverge(const KillScenario& s, int k) {
    const CleanProvisioning& clean = Clean(s);
    const clusterfake::ForeignUse foreign = SeedForeignUseOfInternet(env_->cluster);
    ASSERT_FALSE(foreign.port.empty());
    if (s.tenants == 2) HoldApplianceUploads(env_->cluster);
    const Inventory before = Snapshot();
    ASSERT_OK(env_->Start());
    const pid_t pid = env_->daemon()->pid();
    env_->cluster.faults().OnFire([pid] { ::kill(pid, SIGKILL); });
    env_->cluster.faults().Arm(k, clusterfake::StepFaults::Kind::kDropAfter);
    EnqueueProvisionings(env_->cloud, s);
    next_task_ = s.tenants;
    if (s.tenants == 2) (void)ReleaseOnceJoined(*env_);
    auto killed = env_->WaitForEnd(kTaskTime);
    ASSERT_OK(killed);
    ASSERT_EQ(*killed, (tmtest::ExitStatus{.signal = SIGKILL}));
    const std::vector<std::string> made = env_->cluster.faults().Log();
    env_->cluster.faults().Reset();

    // The task manager gives the tasks out again on its own; the killed run's claims on the
    // tenants run out a lease term after their last renewal, and the new run takes them over.
    ASSERT_OK(env_->Start());
    for (int64_t task = 1; task <= s.tenants; ++task) {
      const json done = Completion(task);
      EXPECT_EQ(done, kOk) << "task " << task << ", killed after "
                           << ::testing::PrintToString(made);
      ExpectCompletedOnce(env_->cloud, task);
    }
    ExpectProvisioned(kTenantA);
    if (s.tenants == 2) ExpectProvisioned(kTenantB);
    // A run killed right after it asked the image service for the appliance build's cache
    // image leaves that image queued, without data: the cache clean-up removes it once it is
    // older than an upload may take (younger, it may be another run's upload in progress).
    // Nothing else may differ from a clean run, and the other project's port and router are as
    // they were.
    Inventory after = Snapshot();
    EXPECT_THAT(clusterfake::ForeignUseChanges(foreign, before, after), IsEmpty());
    std::vector<json> queued;
    auto& images = after.items["glance/images"];
    for (auto it = images.begin(); it != images.end();) {
      if (it->second.value("status", "") == "active") {
        ++it;
        continue;
      }
      queued.push_back(it->second);
      it = images.erase(it);
    }
    EXPECT_LE(queued.size(), 1u) << ::testing::PrintToString(queued);
    for (const json& img : queued) EXPECT_EQ(img.value("status", ""), "queued") << img;
    const std::vector<std::string> diff = clusterfake::Diff(before, after);
    EXPECT_EQ(daemonenv::DiffKindCounts(diff), clean.diff) << ::testing::PrintToString(diff);
  }
};

class DaemonConvergenceTest : public KilledProvisioningTest,
                              public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override { SetUpFor(kOneTenant, GetParam()); }
};

TEST_P(DaemonConvergenceTest, KilledAtAChangeAndStartedAgainTheProvisioningConverges) {
  KillAtAndConverge(kOneTenant, GetParam());
}

class DaemonSharedUploadConvergenceTest : public KilledProvisioningTest,
                                          public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override { SetUpFor(kSharedUpload, GetParam()); }
};

TEST_P(DaemonSharedUploadConvergenceTest, KilledAtAChangeAndStartedAgainBothTenantsConverge) {
  KillAtAndConverge(kSharedUpload, GetParam());
}

// A tenant provisioned by a task wakes the partner-access worker: the partner between the
// registration's partner and the customer gets its groups on the tenant's project and its
// rules on both providers, and the pass's lines reach the daemon's log. At SIGTERM a pass in
// flight (its account-server read held) ends with the control-API unit and the daemon exits 0.
TEST_F(DaemonTasksTest, ATenantEventRunsPartnerAccessThroughTheWorker) {
  const std::string partner = "c1000000-0000-4000-8000-000000000001";
  auto put = [&](const std::string& id, const char* kind, const std::string& parent) {
    env_->cloud.accounts.PutTenant(
        id, json{{"id", id}, {"kind", kind}, {"parent_id", parent}, {"pricing_mode", "production"}}
                .dump());
  };
  put(reg_.partner_id.String(), "partner", "00000000-0000-0000-0000-000000000000");
  put(partner, "partner", reg_.partner_id.String());
  put(kTenantA.String(), "customer", partner);
  put(kTenantB.String(), "customer", partner);
  // While set, a read of tenant B is held (as a distant account server would) until released.
  auto hold_b = std::make_shared<std::atomic<bool>>(false);
  const std::string b_path = "/api/2/tenants/" + kTenantB.String();
  env_->cloud.server.Intercept([hold_b, b_path](server::Handler next) -> server::Handler {
    return [hold_b, b_path, next = std::move(next)](server::Request& req) {
      for (int i = 0; i < 1200 && *hold_b && req.path == b_path; ++i) {
        std::this_thread::sleep_for(50ms);
      }
      return next(req);
    };
  });
  ASSERT_OK(env_->Start());
  const size_t boot_passes = env_->LogLines("Reconciling partner SSO access").size();

  ASSERT_EQ(Run("zarn_velt_tenant_provision", ProvisionArgument(kTenantA, "Customer A")), kOk);
  ASSERT_TRUE(tmtest::Eventually(
      [&] {
        auto row = Row(kTenantA);
        return row && row->access_grant_uuids.values == std::vector<std::string>{partner};
      },
      60s));
  const Inventory inv = Snapshot();
  for (const std::string& name : {"grp-partner-" + partner, "grp-partner-" + partner + "-ro"}) {
    EXPECT_EQ(inv.Where("keystone/groups", "name", name).size(), 1u) << name;
  }
  EXPECT_GT(env_->LogLines("Reconciling partner SSO access").size(), boot_passes);
  EXPECT_FALSE(env_->LogLines("reconcile: reconciler completed").empty());

  *hold_b = true;
  ASSERT_EQ(Run("zarn_velt_tenant_provision", ProvisionArgument(kTenantB, "Customer B")), kOk);
  ASSERT_TRUE(
      tmtest::Eventually([&] { return !env_->cloud.server.Requests("GET", b_path).empty(); }, 60s));
  const auto stopping = std::chrono::steady_clock::now();
  auto status = env_->Stop(SIGTERM, 60s);
  *hold_b = false;
  ASSERT_OK(status);
  EXPECT_EQ(*status, (tmtest::ExitStatus{.code = 0}));
  // Its read is not waited for: the pass ends with the unit's context.
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 30s);
  EXPECT_TRUE(Row(kTenantB)->access_grant_uuids.values.empty());
}

INSTANTIATE_TEST_SUITE_P(EveryChange, DaemonConvergenceTest, ::testing::Range(1, kMaxChanges + 1));
INSTANTIATE_TEST_SUITE_P(EveryChange, DaemonSharedUploadConvergenceTest,
                         ::testing::Range(1, kMaxChanges + 1));

// The threads of one process, as the kernel counts them; 0 once it is gone.
int ThreadsOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return 0;
}

// Forty provisionings at once (four for each of ten registrations, as many as each runs at
// once) in a daemon limited to 120 threads, which they need more than: a thread the daemon
// cannot start fails only the task that wanted it, which is left for the task manager to give
// out again (not taken, or completed "abandoned"), never completed as failed. The daemon does
// not abort, and an eleventh registration without work keeps polling throughout.
//
// RLIMIT_NPROC counts every thread of a user and does not bind root, so the daemon runs as a
// user of its own that nothing else uses (a numeric id without an account), keeping only the
// right to read and write the test's files and the database's socket directory, which are
// other users' (CAP_DAC_OVERRIDE; the limit still binds it).
TEST_F(DaemonTasksTest, FortyProvisioningsUnderAThreadLimitOf120) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root: the daemon is run under a user of its own (setpriv) with a "
                    "limit of 120 threads (prlimit --nproc), which does not bind root itself";
  }
  for (const char* tool : {"/usr/bin/prlimit", "/usr/bin/setpriv"}) {
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is missing (util-linux)";
  }
  constexpr int kThreadLimit = 120;
  constexpr int kBusyRegistrations = 10;
  constexpr int kTasksEach = 4;
  const std::string uid = std::to_string(4200000 + ::getpid() % 100000);
  // A task completed "abandoned" is not given out again here, as the cloud would: the test is
  // about the daemon at its limit, and each task given out again would keep it there.
  cloudfake::TaskManager::Options tm_options = daemonenv::DaemonEnv::Options{}.tasks;
  tm_options.requeue_abandoned = false;
  auto env = daemonenv::DaemonEnv::Create(
      {.binary = TM_BINARY_PATH,
       .tasks = tm_options,
       .launcher = {"/usr/bin/prlimit", "--nproc=" + std::to_string(kThreadLimit), "--",
                    "/usr/bin/setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups",
                    "--inh-caps=+dac_override", "--ambient-caps=+dac_override", "--"}});
  ASSERT_OK(env);
  env_ = std::move(*env);
  std::vector<Cloud*> clouds = {&env_->cloud};
  for (int i = 1; i <= kBusyRegistrations; ++i) {
    if (i > 1) clouds.push_back(&env_->AddCloud());
    daemonenv::Registration r = daemonenv::Registration::Numbered(i);
    r.datacenter_url = clouds.back()->Url();
    ASSERT_OK(env_->AddRegistration(r));
  }
  Cloud& idle = env_->AddCloud();
  daemonenv::Registration idle_reg = daemonenv::Registration::Numbered(kBusyRegistrations + 1);
  idle_reg.datacenter_url = idle.Url();
  ASSERT_OK(env_->AddRegistration(idle_reg));
  ASSERT_OK(env_->Start());
  const pid_t pid = env_->daemon()->pid();
  for (Cloud* c : clouds) {
    ASSERT_TRUE(tmtest::Eventually([&] { return c->tasks.OpenPolls() > 0; }, 60s));
  }
  ASSERT_TRUE(tmtest::Eventually([&] { return idle.tasks.OpenPolls() > 0; }, 60s));

  struct Placed {
    Cloud* cloud;
    int64_t id;
  };
  std::vector<Placed> tasks;
  for (Cloud* c : clouds) {
    for (int i = 0; i < kTasksEach; ++i) {
      const int64_t id = ++next_task_;
      const uuidx::UUID tenant = uuidx::UUID::NewV4();
      daemonenv::EnqueueTask(c->tasks, id, "zarn_velt_tenant_provision",
                             ProvisionArgument(tenant, "Tenant " + std::to_string(id)));
      tasks.push_back({c, id});
    }
  }
  const int64_t idle_polls = idle.tasks.Polls();
  int peak_threads = 0;
  const bool all_done = tmtest::Eventually(
      [&] {
        peak_threads = std::max(peak_threads, ThreadsOf(pid));
        for (const Placed& t : tasks) {
          if (t.cloud->tasks.Task(t.id).completions.empty()) return false;
        }
        return true;
      },
      std::chrono::minutes(15));
  ASSERT_EQ(env_->daemon()->Wait(0ms), std::nullopt) << "the daemon ended";
  // A task refused a thread is left to the task manager: never taken (handed out again), or
  // completed "abandoned", which it gives out again; never completed as failed.
  int left_again = 0;
  int ok = 0;
  for (const Placed& t : tasks) {
    const TaskManager::TaskRecord rec = t.cloud->tasks.Task(t.id);
    ASSERT_EQ(rec.completions.size(), 1u) << "task " << t.id;
    const std::string outcome = daemonenv::CompletionOutcome(rec.completions.front());
    EXPECT_THAT(outcome, ::testing::AnyOf("ok", "abandoned"))
        << "task " << t.id << ": " << rec.completions.front().substr(0, 600);
    if (outcome == "abandoned" || rec.handed_out > 1) ++left_again;
    if (outcome == "ok") ++ok;
  }
  ASSERT_TRUE(all_done);
  // The limit was reached, or nearly: the test proves nothing where the tasks fit under it.
  EXPECT_GE(peak_threads, kThreadLimit - 10);
  EXPECT_GT(left_again, 0) << "no task was refused a thread";
  // The idle registration kept polling while the others were at their limit. Its long poll
  // lasts up to 30 s, longer than the tasks may take when most are refused a thread at once,
  // so the next poll is awaited rather than expected already.
  EXPECT_TRUE(tmtest::Eventually([&] { return idle.tasks.Polls() > idle_polls; }, 90s))
      << "the idle registration stopped polling";
  EXPECT_TRUE(tmtest::Eventually([&] { return idle.tasks.OpenPolls() > 0; }, 60s));
  std::cerr << "thread limit " << kThreadLimit << ": peak " << peak_threads << " threads, "
            << left_again << " of " << tasks.size() << " tasks left to be delivered again, " << ok
            << " completed ok\n";

  auto status = env_->Stop();
  ASSERT_OK(status);
  EXPECT_EQ(*status, (tmtest::ExitStatus{.code = 0}));
  EXPECT_EQ(env_->Logs().find("uncaught exception"), std::string::npos);
}

}  // namespace
}  // namespace cli
