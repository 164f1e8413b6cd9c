// The task unit of one registration end to end: the task manager's fake hands tasks to the
// registration's real listener, the unit's queue server runs them through the operation stack
// and the handlers against a recording coordinator, and the tasks complete with the result
// codes the cloud expects; a stop of the daemon completes a running task "abandoned".
#include "connector/internal/unit/taskunit/taskunit.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "connector/internal/zvcerr/zvcerr.h"
#include "pkg/context/cleanupctx/cleanupctx.h"
#include "pkg/logcore/context.h"
#include "pkg/trap/trap.h"
#include "testing/cloudfake/task_manager_client.h"
#include "testing/error_matchers.h"
#include "testing/log_capture.h"
#include "testing/recording_coordinator.h"

namespace taskunit {
namespace {

using namespace std::chrono_literals;
using cloudfake::TaskManager;

constexpr char kUnitTenant[] = "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d";

// Only the token source of the hub serves the task unit.
class TokenOnlyHub final : public cloud::Hub {
 public:
  accountsrv::API AccountServer() override { throw std::logic_error("not used by the unit"); }
  token::ScopingGetter Auth() const override { return cloudfake::TaskManagerClient::Getter(); }
  std::shared_ptr<const credstore::Client> CredStore() override {
    throw std::logic_error("not used by the unit");
  }
  std::shared_ptr<Hub> Scoped(const token::Scope&) const override {
    throw std::logic_error("not used by the unit");
  }
  const std::any& TaskManager() override { throw std::logic_error("not used by the unit"); }
};

// The unit and the listener as the agent unit runs them.
struct UnitRun {
  UnitRun() {
    app = core::WithCancelCause(logcore::WithLogger(core::Context::Background(), logs.logger()));
    grace = cleanupctx::New(app.ctx, 30s);
    tasker::ListenerOptions lo;
    lo.synchronization_timeout = 1ms;
    lo.backoff = [] { return tasker::BackoffSequence([] { return 10ms; }); };
    listener = tasker::NewListener(c.v2.consumers, lo);
    Domain domain;
    domain.cloud_hub = std::make_shared<TokenOnlyHub>();
    domain.coordinator = coordinator;
    domain.server_factory = listener;
    auto created = NewFactory(domain).New(grace.ctx);
    EXPECT_OK(created);
    if (!created.ok()) return;
    job = std::move(created->job);
    closer = std::move(created->closer);
    runner = std::thread([this] { listener->Run(grace.ctx); });
    serving = std::thread([this] { job_err = job(grace.ctx); });
  }
  ~UnitRun() { Stop(); }

  // The daemon's stop: SIGTERM cancels the application with the shutdown cause.
  void Stop() {
    app.cancel(trap::kShutdownRequested);
    if (serving.joinable()) serving.join();
    if (runner.joinable()) runner.join();
    EXPECT_OK(closer.Close());
    closer = {};
    grace.cancel();
  }

  // The first completion of the task: an "abandoned" one leaves the task to be given out again.
  nlohmann::json CompletionOf(int64_t id) {
    EXPECT_TRUE(c.tm.WaitFor(id, [](const auto& r) { return !r.completions.empty(); })) << id;
    auto rec = c.tm.Task(id);
    EXPECT_EQ(rec.completions.size(), 1u) << id;
    return rec.completions.empty() ? nlohmann::json() : nlohmann::json::parse(rec.completions[0]);
  }

  cloudfake::TaskManagerClient c;
  tmtest::LogCapture logs;
  std::shared_ptr<tmtest::RecordingCoordinator> coordinator =
      std::make_shared<tmtest::RecordingCoordinator>();
  core::WithCancelCauseResult app;
  cleanupctx::Result grace;
  std::shared_ptr<tasker::Listener> listener;
  jobx::Job job;
  iox::CloseFunc closer;
  core::Error job_err;
  std::thread runner;
  std::thread serving;
};

TaskManager::QueuedTask UnitTask(int64_t id, std::string type, std::string argument) {
  TaskManager::QueuedTask t;
  t.id = id;
  t.type = std::move(type);
  t.tenant_id = "cust-1";
  t.argument = std::move(argument);
  return t;
}

const std::string kProvisionArgument =
    std::string(R"({"tenant":{"uuid":")") + kUnitTenant +
    R"(","name":"Acme"},"registration_token_credential_id":"c1",)"
    R"("quota_limits":[{"usage_name":"zarn_velt_vcpus",)"
    R"("value":8,"status":1}]})";

TEST(TaskUnitTest, TasksOfTheQueueCompleteWithTheirHandlersOutcome) {
  UnitRun u;
  u.c.tm.Enqueue(UnitTask(1, "zarn_velt_tenant_provision", kProvisionArgument));
  EXPECT_EQ(u.CompletionOf(1), nlohmann::json::parse(R"({"code":"ok","payload":null})"));
  auto calls = u.coordinator->Calls();
  ASSERT_EQ(calls.size(), 1u);
  const auto& call = calls[0];
  EXPECT_EQ(call.operation, "ProvisionTenant");
  EXPECT_EQ(call.provision->quotas.vcpu_count, 8);
  EXPECT_TRUE(call.provision->new_activity);  // the consumer gives every task its activities
  for (const auto& t : u.c.tm.Task(1).tokens) EXPECT_EQ(t, "token-tenant-cust-1");

  // A failure: the handler's code in the task's error record.
  u.coordinator->SetError(zvcerr::kDomain.Wrap("NetworkNotFound", core::New("no network")));
  u.c.tm.Enqueue(UnitTask(2, "zarn_velt_tenant_provision", kProvisionArgument));
  nlohmann::json failed = u.CompletionOf(2);
  EXPECT_EQ(failed["code"], "error");
  EXPECT_EQ(failed["error"]["domain"], "ZarnVeltConnector");
  EXPECT_EQ(failed["error"]["code"], "TenantProvisionFailed_NetworkNotFound");

  // A type the unit does not handle, and a lifecycle task that names no tenant.
  u.c.tm.Enqueue(UnitTask(3, "zarn_velt_something_else", "{}"));
  u.c.tm.Enqueue(UnitTask(4, "zarn_velt_disable_customer", R"({"tenant":{}})"));
  nlohmann::json unknown = u.CompletionOf(3);
  EXPECT_EQ(unknown["error"]["code"], "UnknownProvisioningTaskType");
  EXPECT_EQ(unknown["error"]["reason"], "unknown provisioning task type: zarn_velt_something_else");
  nlohmann::json nameless = u.CompletionOf(4);
  EXPECT_EQ(nameless["error"]["code"], "TenantDisableError");
  EXPECT_EQ(nameless["error"]["reason"], "tenant uuid is required");
  // A task record without a tenant is refused under the connector's domain, never run.
  TaskManager::QueuedTask tenantless = UnitTask(5, "zarn_velt_tenant_provision", "{}");
  tenantless.raw = R"({"idString":"5","queue":"zarn_velt_tenant_provisioning",)"
                   R"("type":"zarn_velt_tenant_provision"})";
  u.c.tm.Enqueue(tenantless);
  nlohmann::json refused = u.CompletionOf(5);
  EXPECT_EQ(refused["error"]["domain"], "ZarnVeltConnector");
  EXPECT_EQ(refused["error"]["code"], "InvalidTaskRecord");
  EXPECT_EQ(refused["error"]["reason"], "task names no tenant");
  EXPECT_EQ(u.coordinator->Calls().size(), 2u);
  EXPECT_TRUE(u.logs.Find("operation succeeded"));
  EXPECT_TRUE(u.logs.Find("operation failed"));
}

TEST(TaskUnitTest, AStopOfTheDaemonCompletesTheRunningTaskAbandoned) {
  UnitRun u;
  u.coordinator->BlockUntilCanceled();
  u.c.tm.Enqueue(UnitTask(7, "zarn_velt_tenant_provision", kProvisionArgument));
  ASSERT_TRUE(u.coordinator->WaitForCalls(1));
  u.Stop();
  EXPECT_OK(u.job_err);
  EXPECT_EQ(u.CompletionOf(7), nlohmann::json::parse(R"({"code":"abandoned","payload":null})"));
  auto failed = u.logs.Find("operation failed");
  ASSERT_TRUE(failed);
  EXPECT_NE(tmtest::LogCapture::FieldJSON(*failed, "error")->find("task completed abandoned: "),
            std::string::npos);
}

// With kMaxTasksAtOnce tasks running, the unit asks the task manager for no more: the others
// stay enqueued there, unpolled.
TEST(TaskUnitTest, ARegistrationRunsABoundedNumberOfTasksAtOnce) {
  UnitRun u;
  u.coordinator->BlockUntilCanceled();
  const int64_t tasks = kMaxTasksAtOnce + 2;
  for (int64_t id = 1; id <= tasks; ++id) {
    u.c.tm.Enqueue(UnitTask(20 + id, "zarn_velt_tenant_provision", kProvisionArgument));
  }
  ASSERT_TRUE(u.coordinator->WaitForCalls(kMaxTasksAtOnce));
  const int64_t polls = u.c.tm.Polls();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(u.coordinator->Calls().size(), static_cast<size_t>(kMaxTasksAtOnce));
  EXPECT_EQ(u.c.tm.Polls(), polls);
  EXPECT_EQ(u.c.tm.OpenPolls(), 0);
  int64_t enqueued = 0;
  for (int64_t id = 1; id <= tasks; ++id) enqueued += u.c.tm.Task(20 + id).state == "enqueued";
  EXPECT_EQ(enqueued, tasks - kMaxTasksAtOnce);
}

TEST(TaskUnitTest, TheUnitPollsOnlyItsQueue) {
  UnitRun u;
  TaskManager::QueuedTask other = UnitTask(9, "zarn_velt_tenant_provision", kProvisionArgument);
  other.queue = "another_queue";
  u.c.tm.Enqueue(other);
  u.c.tm.Enqueue(UnitTask(10, "zarn_velt_tenant_deprovision",
                          std::string(R"({"tenant":{"uuid":")") + kUnitTenant + R"("}})"));
  EXPECT_EQ(u.CompletionOf(10)["code"], "ok");
  EXPECT_EQ(u.c.tm.Task(9).state, "enqueued");
  EXPECT_EQ(u.coordinator->Calls().at(0).operation, "DeprovisionTenant");
}

}  // namespace
}  // namespace taskunit
