// The appliance redeploy against the fakes: one appliance afterwards, the old one and its
// agents gone before the new one is deployed, and a failed run that the next one completes.
#include <gmock/gmock.h>

#include <thread>

#include "connector/internal/provisioning/env_test.h"

namespace provisioning {
namespace testenv {
namespace {

using clusterfake::Nova;

// Stands in for the old appliance's agent: online, with the appliance's host name and the personal
// tenant the redeploy names.
agent_manager::Agent OldApplianceAgent(const uuidx::UUID& tenant) {
  agent_manager::Agent a;
  a.id = uuidx::UUID::NewV4();
  a.online = true;
  a.host_name = "zv-va-" + tenant.String();
  a.tenant = {"personal-tenant", "Personal"};
  return a;
}

RedeployVAArgs RedeployArgs(const uuidx::UUID& tenant) {
  RedeployVAArgs a;
  a.tenant_uuid = tenant;
  a.registration_token_credential_id = kCredential;
  a.va_personal_tenant_id = "personal-tenant";
  return a;
}

// Provisions tenant A, registers the old agent and records the VM the deployment row names,
// asserting that one exists.
class RedeployTest : public CoordinatorTest {
 protected:
  void SetUp() override {
    CoordinatorTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    env = NewEnv();
    ASSERT_OK(env->coord->ProvisionTenant(env->ctx(), ProvisionArgs(kTenantA, "A")));
    env->agents.Add(OldApplianceAgent(kTenantA));
    old_vm = Deployment().kpx_vm_id.value_or("");
    ASSERT_FALSE(old_vm.empty());
  }

  // A failed read records a test failure and returns a default deployment.
  database::VADeployment Deployment() {
    database::VADeployment d;
    EXPECT_OK(Database().WithTx(ctx(), [&](const core::Context& ctx, database::Executor& ex) {
      auto got = Database().VADeployments().GetByTenantUUID(ctx, ex, kTenantA);
      if (got.ok()) d = *got;
      return got.error();
    }));
    return d;
  }
  // The appliance VMs of the tenant on the cluster.
  size_t Appliances() {
    // Appliances are found by the name zv-va-<tenant>, the same name the old agent's host carries.
    return env->cluster.Snapshot()
        .Where("nova/servers", "name", "zv-va-" + kTenantA.String())
        .size();
  }

  Nova& nova() { return env->cluster.cluster.nova(); }

  std::unique_ptr<Env> env;
  std::string old_vm;
};

TEST_F(RedeployTest, ReplacesTheApplianceAfterTheOldOneAndItsAgentsAreGone) {
  const std::optional<std::string> old_user = Row(kTenantA)->kpx_va_user_id;
  // Hold stops the deployer when DeployVA is entered, and WaitEntered returns once the thread
  // reaches it. Between the two, the test sees the state that deletion left, before the new
  // appliance exists.
  env->deployer->Hold();
  // Starts as an error so that a thread that never assigns it fails the ASSERT_OK.
  core::Error err = core::New("not run");
  std::thread run([&] { err = env->coord->RedeployVA(env->ctx(), RedeployArgs(kTenantA)); });
  env->deployer->WaitEntered();
  // When the new appliance is being deployed (and its agent waited for), nothing of the old
  // one is left that could end that wait.
  EXPECT_TRUE(nova().ServerObject(old_vm).is_null());
  EXPECT_EQ(env->agents.Count(), 0u);
  EXPECT_EQ(Deployment().status, database::VADeploymentStatus::kDeleted);
  env->deployer->Release();
  run.join();
  ASSERT_OK(err);

  const database::VADeployment now = Deployment();
  EXPECT_EQ(now.status, database::VADeploymentStatus::kDeployed);
  ASSERT_TRUE(now.kpx_vm_id.has_value());
  EXPECT_NE(*now.kpx_vm_id, old_vm);
  EXPECT_EQ(Appliances(), 1u);
  auto row = Row(kTenantA);
  EXPECT_EQ(row->status, database::TenantStatus::kProvisioned);
  EXPECT_NE(row->kpx_va_user_id, old_user) << "a new service user";
  // One service user on the cluster: the new user replaces the old one rather than adding a
  // second.
  EXPECT_EQ(env->cluster.Snapshot().Count("keystone/users"), 1u);
  EXPECT_TRUE(env->cluster.logs.Find("VA redeployed successfully").has_value());
}

TEST_F(RedeployTest, AnOldApplianceThatCannotBeDeletedFailsTheRedeployAndTheNextOneCompletes) {
  env->deployer->FailDelete(true);
  core::Error err = env->coord->RedeployVA(env->ctx(), RedeployArgs(kTenantA));
  EXPECT_THAT(err, tmtest::ErrorHasText("failed to delete old VA: "));
  EXPECT_THAT(err, tmtest::ErrorHasText("appliance deletion failed"));
  EXPECT_EQ(Deployment().status, database::VADeploymentStatus::kDeployed)
      << "the row still names the VM that is still there";
  EXPECT_FALSE(nova().ServerObject(old_vm).is_null());
  // The only deploy recorded is the one made at provisioning.
  EXPECT_EQ(env->deployer->Deploys().size(), 1u) << "no second appliance beside the old one";

  env->deployer->FailDelete(false);
  ASSERT_OK(env->coord->RedeployVA(env->ctx(), RedeployArgs(kTenantA)));
  EXPECT_EQ(Appliances(), 1u);
  EXPECT_TRUE(nova().ServerObject(old_vm).is_null());
  EXPECT_EQ(env->agents.Count(), 0u);
}

TEST_F(RedeployTest, AVMThatAFailedDeploymentLeftIsRemovedToo) {
  // A failed deployment that names no VM: the old appliance can only be found by its name.
  ASSERT_OK(db().Exec("UPDATE va_deployments SET status = 'failed', kpx_vm_id = NULL"));
  ASSERT_OK(env->coord->RedeployVA(env->ctx(), RedeployArgs(kTenantA)));
  EXPECT_EQ(Appliances(), 1u) << "found by its name and deleted";
  EXPECT_TRUE(nova().ServerObject(old_vm).is_null());
}

TEST_F(RedeployTest, OnlyAProvisionedOrFailedTenantIsRedeployed) {
  ASSERT_OK(
      db().Exec("UPDATE tenants SET status = 'disabled' WHERE uuid = '" + kTenantA.String() + "'"));
  EXPECT_EQ(env->coord->RedeployVA(env->ctx(), RedeployArgs(kTenantA)).text(),
            "tenant " + kTenantA.String() +
                " must be in \"provisioned\" or \"error\" status for VA redeploy (current: "
                "disabled)");
  // The status check rejects the disabled tenant before any deletion is attempted.
  EXPECT_TRUE(env->deployer->Deletes().empty());
  EXPECT_FALSE(nova().ServerObject(old_vm).is_null());

  ASSERT_OK(
      db().Exec("UPDATE tenants SET status = 'error' WHERE uuid = '" + kTenantA.String() + "'"));
  ASSERT_OK(env->coord->RedeployVA(env->ctx(), RedeployArgs(kTenantA)));
  EXPECT_EQ(Appliances(), 1u);
  EXPECT_EQ(Row(kTenantA)->status, database::TenantStatus::kError) << "the status stays";
}

}  // namespace
}  // namespace testenv
}  // namespace provisioning
