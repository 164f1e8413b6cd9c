// A stop of the daemon (SIGTERM) while a provisioning task runs: the task's operation stack
// reports it abandoned, the run undoes what it made in the task's cleanup grace and leaves the
// row so that the same task, delivered again, provisions the tenant at once (no wait for the
// lease of the stopped run).
#include <gmock/gmock.h>

#include "connector/internal/provisioning/env_test.h"
#include "connector/internal/taskx/stack_builder.h"
#include "pkg/context/cleanupctx/cleanupctx.h"
#include "pkg/tasker/result.h"
#include "pkg/trap/trap.h"

namespace provisioning {
namespace testenv {
namespace {

using clusterfake::Diff;
using clusterfake::Inventory;
using clusterfake::StepFaults;

// The provision task as the task unit runs it: inside the operation stack, under a consumer
// context that the daemon's stop cancels with the shutdown cause, with the process's cleanup
// grace around it.
struct StoppableTask {
  explicit StoppableTask(Env& env) : env(env) {
    app = core::WithCancelCause(env.ctx());
    grace = cleanupctx::New(app.ctx, std::chrono::seconds(30));
  }
  ~StoppableTask() { grace.cancel(); }

  tasker::OperationResult Run() {
    tasker::Operation op =
        taskx::NewStackBuilder()
            .WithRecovery("ZarnVeltConnector")
            .Build([this](const core::Context& ctx, const tmapi::Task&,
                          const std::shared_ptr<tasker::ScalingActivityFactory>&)
                       -> tasker::OperationResult {
              return {nullptr, env.coord->ProvisionTenant(ctx, ProvisionArgs(kTenantA, "A"))};
            });
    return op(grace.ctx, tmapi::Task{}, nullptr);
  }
  void Stop() { app.cancel(trap::kShutdownRequested); }

  Env& env;
  core::WithCancelCauseResult app;
  cleanupctx::Result grace;
};

// The same task delivered again right away: provisioned, with one of each of the tenant's
// resources (what the stopped run made but never heard back about is found, not made twice).
void ExpectRedeliveryProvisions(Env& env) {
  StoppableTask again(env);
  tasker::OperationResult out = again.Run();
  ASSERT_OK(out.err);
  EXPECT_EQ(tasker::ExecutionResult(out.err).code, "ok");
  const Inventory inv = env.cluster.Snapshot();
  EXPECT_EQ(inv.Count("keystone/projects"), 2u);  // the tenant's and the appliance project
  EXPECT_EQ(inv.Count("keystone/groups"), 3u);
  EXPECT_EQ(inv.Count("keystone/users"), 1u);
  EXPECT_EQ(inv.Count("nova/servers"), 1u);
  for (const char* idp : {kGlobalIDP, kDCIDP}) EXPECT_EQ(env.Rules(idp).size(), 3u) << idp;
}

TEST_F(CoordinatorTest, AStopAtAClusterChangeIsAbandonedAndTheNextDeliveryProvisionsAtOnce) {
  size_t changes = 0;
  {
    auto env = NewEnv();
    env->cluster.cluster.faults().Reset();
    ASSERT_OK(env->coord->ProvisionTenant(env->ctx(), ProvisionArgs(kTenantA, "A")));
    changes = env->cluster.cluster.faults().Changes();
    ASSERT_OK(env->coord->DeprovisionTenant(env->ctx(), kTenantA));
  }
  // Every third change and the last: the convergence at each single change is proven for a
  // killed run already; here the stop's own path (undo in the grace, the row released) is.
  for (size_t n = 1; n <= changes; n = (n + 3 > changes && n != changes) ? changes : n + 3) {
    SCOPED_TRACE("stopped at change " + std::to_string(n));
    auto env = NewEnv();
    const Inventory before = env->Snapshot();
    {
      StoppableTask task(*env);
      env->cluster.cluster.faults().OnFire([&task] { task.Stop(); });
      // The change is made and its answer lost, the hardest place to stop.
      env->cluster.cluster.faults().Arm(n, StepFaults::Kind::kDropAfter);
      tasker::OperationResult out = task.Run();
      env->cluster.cluster.faults().OnFire([] {});
      env->cluster.cluster.faults().Reset();
      EXPECT_EQ(tasker::ExecutionResult(out.err).code, "abandoned") << out.err.text();
    }
    // What the run knows it made is undone in the cleanup grace, and the row is no longer
    // claimed: the stopped run's lease does not keep the next delivery out. It names only what
    // the undo left.
    EXPECT_EQ(Status(kTenantA), "error");
    auto stopped = Row(kTenantA);
    ASSERT_TRUE(stopped);
    ExpectRowNamesOnlyWhatExists(*stopped, env->Snapshot(), "after the stop");

    ExpectRedeliveryProvisions(*env);
    auto row = Row(kTenantA);
    ASSERT_TRUE(row && row->kpx_project_id);
    EXPECT_EQ(row->status, database::TenantStatus::kProvisioned);
    ASSERT_OK(env->coord->DeprovisionTenant(env->ctx(), kTenantA));
    EXPECT_THAT(Diff(before, env->Snapshot()), ::testing::IsEmpty());
  }
}

TEST_F(CoordinatorTest, AStopDuringTheApplianceDeploymentIsAbandonedAndUndone) {
  auto env = NewEnv();
  const Inventory before = env->Snapshot();
  env->deployer->Hold();
  tasker::OperationResult out;
  {
    StoppableTask task(*env);
    std::thread run([&] { out = task.Run(); });
    env->deployer->WaitEntered();
    task.Stop();
    run.join();
  }
  env->deployer->Release();
  EXPECT_EQ(tasker::ExecutionResult(out.err).code, "abandoned") << out.err.text();
  EXPECT_THAT(out.err, tmtest::ErrorHasText("task completed abandoned: "));
  EXPECT_EQ(Status(kTenantA), "error");
  EXPECT_THAT(Diff(before, env->Snapshot()), ::testing::IsEmpty());
  // The undo deleted the project the run had made and recorded: the row no longer names it,
  // so a usage run meters nothing for the tenant.
  auto row = Row(kTenantA);
  ASSERT_TRUE(row);
  EXPECT_FALSE(row->kpx_project_id.has_value());
  EXPECT_FALSE(row->kpx_va_user_id.has_value());
  EXPECT_EQ(row->group_id + row->reader_group_id + row->support_operator_group_id, "");
  ExpectRedeliveryProvisions(*env);
  EXPECT_EQ(Status(kTenantA), "provisioned");
}

}  // namespace
}  // namespace testenv
}  // namespace provisioning
