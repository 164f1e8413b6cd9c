#include "connector/internal/provisioning/va/deployer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "connector/internal/database/sentinels.h"
#include "connector/internal/provisioning/va/deployment_id.h"
#include "connector/pkg/va/vadeploy/deploy.h"
#include "connector/pkg/va/vavm/deploy.h"
#include "pkg/clients/http_client/http_client.h"
#include "pkg/clocking/fake_clock.h"
#include "pkg/http/httpc/client.h"
#include "pkg/model/errorm/interface.h"
#include "testing/appliancefake/download_area.h"
#include "testing/appliancefake/synthetic_zip.h"
#include "testing/cloudfake/agent_manager.h"
#include "testing/clusterfake/hub_env.h"
#include "testing/error_matchers.h"
#include "testing/eventually.h"
#include "testing/pg/temp_database.h"
#include "testing/unit_env.h"

namespace va {

// Puts test doubles in place of the deployer's outside calls.
class DeployerTestPeer {
 public:
  static void SetDeploy(Deployer& d, DeployFunc f) { d.deploy_func_ = std::move(f); }
  static void SetAgents(Deployer& d, AgentManagerFunc f) { d.agents_fn_ = std::move(f); }
  static void SetDelete(Deployer& d, DeleteFunc f) { d.delete_func_ = std::move(f); }
};

namespace {

using clusterfake::Inventory;
using database::VADeploymentStatus;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const uuidx::UUID kInfra = *uuidx::UUID::Parse("11111111-2222-4333-8444-555555555555");
const uuidx::UUID kTenant = *uuidx::UUID::Parse("0b7e4f1a-5c2d-4e8f-9a6b-3c1d2e4f5a6b");
constexpr char kPersonalTenant[] = "personal-42";
constexpr char kVAProject[] = "p-va";
constexpr char kToken[] = "registration-token-93ab";
const std::string kVMName = "zv-va-" + kTenant.String();

// The agent unit's side of the deployer; a test may change the configuration and the
// infrastructure record.
std::shared_ptr<Domain> NewTestDomain(std::shared_ptr<const unitenv::Env> env,
                                      clocking::Clock* clock,
                                      std::shared_ptr<database::Database> db,
                                      std::shared_ptr<openstack::Hub> hub) {
  auto d = std::make_shared<Domain>();
  d->env = std::move(env);
  d->db = std::move(db);
  d->infra_info.infra_id = kInfra;
  d->infra_info.datacenter_url = "https://dc.example";
  d->infra_info.domain_name = "Default";
  d->infra_info.va_project_id = kVAProject;
  d->hcb = httpcx::ClientBuilder(clock);
  d->openstack = std::move(hub);
  return d;
}

class DeployerTest : public tmtest::PgTest {
 protected:
  void SetUp() override {
    tmtest::PgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_OK(db().Exec(
        "INSERT INTO registrations (uuid, registered_name, datacenter_url, registration_type, "
        "status) VALUES ('" +
        kInfra.String() +
        "', 'r', 'https://dc.example', 'primary', "
        "'registered'); INSERT INTO tenants (uuid, name, registration_id, kind) SELECT '" +
        kTenant.String() + "', 't', id, 'customer' FROM registrations"));
    auto& nova = env.cluster.nova();
    nova.AddFlavor({{"id", "f-small"}, {"name", "small"}, {"vcpus", 1}, {"ram", 2048}});
    nova.AddFlavor({{"id", "f-va"}, {"name", "va"}, {"vcpus", 2}, {"ram", 4096}});
    net = env.cluster.neutron().Add("networks", {{"name", "va-net"}});
    env.cluster.identity().Add(
        "projects", {{"id", kVAProject}, {"name", "zv-va-project"}, {"domain_id", env.domain_id}});
    std::shared_ptr<database::Database> db(&Database(), [](database::Database*) {});
    unit_env->cfg.va_deployment.networks.any = {{{{"missing"}}}, {{{"va-net"}}}};
    domain = NewTestDomain(unit_env, &clock, db, env.hub);
    deployer = NewDeployer(domain);
    DeployerTestPeer::SetDeploy(*deployer,
                                [this](const core::Context& ctx, const vadeploy::Config& cfg) {
                                  return VMOnlyRun(ctx, cfg);
                                });
    DeployerTestPeer::SetAgents(*deployer, [this] {
      return agent_manager::NewHTTPClient(
          agents_server.Url(),
          http_client::NewFromHTTPClient(httpc::ClientBuilder(clocking::Real()).Build()));
    });
  }

  // A deployment run whose image is in the image service already: what the deployer gives
  // it reaches the VM creation as the real run passes it on.
  core::Result<vadeploy::Result> VMOnlyRun(const core::Context& ctx, const vadeploy::Config& cfg) {
    ++runs;
    last_config = cfg;
    vavm::DeployConfig vm;
    vm.Name = cfg.Name;
    vm.ImageID = "img-va-24.10.1";
    vm.FlavorID = cfg.FlavorID;
    vm.NetworkIDs = cfg.NetworkIDs;
    vm.Appliance = cfg.Appliance;
    vm.VolumeType = cfg.VolumeType;
    vm.OnCreated = cfg.OnVMCreated;
    vm.Clock = cfg.Clock;
    auto id = vavm::Deploy(ctx, *cfg.Hub, vm);
    if (!id.ok()) return core::Wrap(id.error(), "deploy VA");
    return vadeploy::Result{*id, vaimg::ImageVersion("24.10.1"), vm.ImageID};
  }

  DeployArgs Args() const {
    DeployArgs a;
    a.TenantUUID = kTenant;
    a.KPXProjectID = "p-tenant";
    a.KPXProjectName = "g4e9rh8/abc";
    a.VAPersonalTenantIDStr = kPersonalTenant;
    a.RegistrationToken = core::Secret(kToken);
    a.VAUserName = "va-g4e9rh8-abc";
    a.VAUserPassword = core::Secret("va-user-password-1");
    a.StoragePolicyName = "fast";
    return a;
  }

  // Each appliance VM's agent comes online once the VM is active: an agent per VM, so a VM
  // that was there before a deployment has an agent the deployment must not take for its own.
  void AgentComesOnlineWithTheVM(
      std::shared_ptr<std::set<std::string>> seen = std::make_shared<std::set<std::string>>()) {
    agents.AddWhenReady([this, seen]() -> std::optional<agent_manager::Agent> {
      for (const auto& s : env.Snapshot().Where("nova/servers", "name", kVMName)) {
        if (s.value("status", "") != "ACTIVE" || !seen->insert(s.value("id", "")).second) continue;
        AgentComesOnlineWithTheVM(seen);  // for the next VM
        return Agent(kVMName, true, clock.Now());
      }
      return std::nullopt;
    });
  }

  static agent_manager::Agent Agent(const std::string& host, bool online, core::TimePoint at) {
    agent_manager::Agent a;
    a.id = uuidx::UUID::NewV4();
    a.online = online;
    a.host_name = host;
    a.tenant.id = kPersonalTenant;
    a.registration_date.time = at;
    return a;
  }

  core::Result<database::VADeployment> Row() {
    core::Result<database::VADeployment> out = core::New("not read");
    (void)Database().WithTx(ctx(), [&](const core::Context& ctx, database::Executor& ex) {
      out = Database().VADeployments().Get(ctx, ex, makeDeploymentID(kInfra, kTenant));
      return core::Error();
    });
    return out;
  }

  // Runs `call` while moving the fake clock on whenever the agent wait sleeps between two
  // polls (its deadline and its poll timer pending), so that each poll runs to its end.
  void DriveAgentWait(const std::function<void()>& call) {
    std::atomic<bool> done{false};
    std::thread runner([&] {
      call();
      done = true;
    });
    while (!done) {
      if (!tmtest::Eventually([&] { return done || clock.Pending() >= 2; },
                              std::chrono::seconds(30))) {
        ADD_FAILURE() << "the agent wait did not sleep";
        break;
      }
      if (!done) clock.Advance(std::chrono::seconds(5));
    }
    runner.join();
  }

  size_t Warnings(std::string_view message) {
    size_t n = 0;
    for (const std::string& m : env.logs.Messages()) n += m == message;
    return n;
  }

  size_t VMs() { return env.Snapshot().Count("nova/servers"); }

  clusterfake::HubEnv env;
  clocking::FakeClock clock;
  httpfake::Server agents_server;
  cloudfake::AgentManager agents{agents_server};
  std::string net;
  std::shared_ptr<tmtest::UnitEnv> unit_env = std::make_shared<tmtest::UnitEnv>();
  std::shared_ptr<Domain> domain;
  std::shared_ptr<Deployer> deployer;
  std::atomic<int> runs{0};
  vadeploy::Config last_config;
};

TEST(MakeDeploymentID, IsTheNameBasedIDOfRegistrationAndTenant) {
  EXPECT_EQ(makeDeploymentID(kInfra, kTenant).String(), "9d12b91f-d457-55a1-bf4c-3c32f0018cd8");
  EXPECT_NE(makeDeploymentID(kTenant, kInfra), makeDeploymentID(kInfra, kTenant));
}

TEST_F(DeployerTest, DeploysOneVMAndEndsDeployedWhenTheNewAgentIsOnline) {
  // An older appliance of the tenant is still listed online under the same host name.
  const agent_manager::Agent stale = Agent(kVMName, true, clock.Now() - std::chrono::hours(2));
  agents.Add(stale);
  AgentComesOnlineWithTheVM();

  auto row = deployer->DeployVA(env.ctx, Args());
  ASSERT_OK(row);
  EXPECT_EQ(row->status, VADeploymentStatus::kDeployed);
  EXPECT_EQ(row->va_build_version, "24.10.1");
  ASSERT_TRUE(row->kpx_vm_id.has_value());
  EXPECT_EQ(VMs(), 1u);
  EXPECT_FALSE(env.Snapshot().Where("nova/servers", "id", *row->kpx_vm_id).empty());

  // What the run was given.
  EXPECT_EQ(last_config.Name, kVMName);
  EXPECT_EQ(last_config.FlavorID, "f-va");
  EXPECT_EQ(last_config.NetworkIDs, std::vector<std::string>{net});
  EXPECT_EQ(last_config.VolumeType, "fast");
  EXPECT_EQ(last_config.Appliance.KPX.Scope.ProjectName, "g4e9rh8/abc");
  EXPECT_EQ(last_config.Appliance.Registration.Host, "https://dc.example");
  EXPECT_THAT(last_config.Appliance.KPX.Address, ::testing::Not(HasSubstr("/v3")));
  auto group = env.logs.Find("selected VA network group");
  ASSERT_TRUE(group.has_value());
  EXPECT_EQ(tmtest::LogCapture::FieldJSON(*group, "group-index"), "1");

  // The registration token never reaches the log.
  EXPECT_THAT(env.logs.Text(), ::testing::Not(HasSubstr(kToken)));

  // A second call finds the row deployed and does nothing.
  auto again = deployer->DeployVA(env.ctx, Args());
  ASSERT_OK(again);
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(VMs(), 1u);
  EXPECT_EQ(agents.Count(), 2u) << "the stale agent is not this deployment's to remove";
}

TEST_F(DeployerTest, AVMLeftByADeploymentThatDiedIsReplacedNotDuplicated) {
  // A deployment stopped after its create (a crash): its VM is up and its agent online (it
  // may report its name in another case or with a domain), but the row never became deployed.
  const std::string old_vm = env.cluster.nova().AddServer(kVMName, "ACTIVE");
  env.cluster.nova().SetServerField(old_vm, "tenant_id", kVAProject);
  const agent_manager::Agent old_agent =
      Agent(kVMName, true, clock.Now() - std::chrono::minutes(1));
  agents.Add(old_agent);
  std::string upper = kVMName;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  agents.Add(Agent(upper + ".novalocal", false, clock.Now() - std::chrono::minutes(1)));
  // Another appliance's agent under the same personal tenant is not this one's.
  const agent_manager::Agent other = Agent(kVMName + "x", true, clock.Now());
  agents.Add(other);
  AgentComesOnlineWithTheVM(std::make_shared<std::set<std::string>>(std::set{old_vm}));

  auto row = deployer->DeployVA(env.ctx, Args());
  ASSERT_OK(row);
  EXPECT_EQ(VMs(), 1u);
  EXPECT_NE(row->kpx_vm_id.value_or(old_vm), old_vm);
  EXPECT_TRUE(env.logs.Find("removing appliance VM left by an earlier deployment").has_value());
  // The replaced VM's agents went with it: the new appliance's and the other one's are left.
  std::set<std::string> hosts;
  for (const agent_manager::Agent& a : agents.Agents()) {
    EXPECT_NE(a.id, old_agent.id);
    hosts.insert(a.host_name);
  }
  EXPECT_EQ(hosts, (std::set<std::string>{kVMName, other.host_name}));
  ASSERT_EQ(agents.Deletes().size(), 1u);
  EXPECT_EQ(agents.Deletes()[0].ids.size(), 2u);
  EXPECT_EQ(agents.Deletes()[0].unregister, "true");
}

TEST_F(DeployerTest, AStaleOnlineAgentDoesNotEndTheWait) {
  agents.Add(Agent(kVMName, true, clock.Now() - std::chrono::hours(2)));
  const Inventory before = env.Snapshot();

  core::Result<database::VADeployment> row = core::New("not run");
  DriveAgentWait([&] { row = deployer->DeployVA(env.ctx, Args()); });
  EXPECT_EQ(Warnings("still waiting for VA agent registration in HJQ"), 2u);
  EXPECT_THAT(row, tmtest::ErrorHasText("agent registration check failed: agent for personal "
                                        "tenant \"personal-42\" not registered in HJQ within "
                                        "timeout: context deadline exceeded"));
  // The new VM and its volume are gone again; the older appliance's agent is left alone.
  EXPECT_THAT(clusterfake::Diff(before, env.Snapshot()), IsEmpty());
  EXPECT_EQ(agents.Count(), 1u);
  EXPECT_TRUE(agents.Deletes().empty());
  auto stored = Row();
  ASSERT_OK(stored);
  EXPECT_EQ(stored->status, VADeploymentStatus::kFailed);
  EXPECT_THAT(stored->error_message.value_or(""), HasSubstr("agent registration check failed"));
}

TEST_F(DeployerTest, AFailedWaitUnregistersOnlyTheNewAppliancesAgents) {
  const agent_manager::Agent stale = Agent(kVMName, false, clock.Now() - std::chrono::hours(2));
  agents.Add(stale);
  // The new agent registers but never comes online.
  agents.AddWhenReady([this]() -> std::optional<agent_manager::Agent> {
    if (VMs() == 0) return std::nullopt;
    return Agent(kVMName, false, clock.Now());
  });

  core::Result<database::VADeployment> row = core::New("not run");
  DriveAgentWait([&] { row = deployer->DeployVA(env.ctx, Args()); });
  EXPECT_EQ(Warnings("still waiting for VA agent to come online"), 2u);
  EXPECT_THAT(row, tmtest::ErrorHasText("not registered in HJQ within timeout"));
  ASSERT_EQ(agents.Deletes().size(), 1u);
  EXPECT_EQ(agents.Deletes()[0].ids.size(), 1u);
  EXPECT_NE(agents.Deletes()[0].ids[0], stale.id.String());
  EXPECT_EQ(agents.Deletes()[0].unregister, "true");
  EXPECT_EQ(agents.Deletes()[0].force, "true");
  ASSERT_EQ(agents.Agents().size(), 1u);
  EXPECT_EQ(agents.Agents()[0].id, stale.id);
  EXPECT_EQ(VMs(), 0u);
}

TEST_F(DeployerTest, AFailedRunMarksTheRowFailedAndANewRunSucceeds) {
  env.cluster.nova().SetCreateScript(
      {{"BUILD"}, {"ERROR", "", clusterfake::Nova::Fault{500, "No valid host was found.", ""}}});
  auto row = deployer->DeployVA(env.ctx, Args());
  EXPECT_THAT(row, tmtest::ErrorHasText("failed to deploy appliance: deploy VA: failed to create "
                                        "virtual appliance vm"));
  auto stored = Row();
  ASSERT_OK(stored);
  EXPECT_EQ(stored->status, VADeploymentStatus::kFailed);
  EXPECT_EQ(stored->error_message, row.error().text());
  EXPECT_EQ(VMs(), 0u);

  env.cluster.nova().SetCreateScript({{"BUILD"}, {"ACTIVE"}});
  AgentComesOnlineWithTheVM();
  auto retry = deployer->DeployVA(env.ctx, Args());
  ASSERT_OK(retry);
  EXPECT_EQ(retry->status, VADeploymentStatus::kDeployed);
  EXPECT_EQ(retry->error_message, row.error().text()) << "the earlier message stays";
  EXPECT_EQ(VMs(), 1u);
}

TEST_F(DeployerTest, StoredFlavorAndNetworksWinOverTheConfiguration) {
  ASSERT_OK(Database().WithTx(env.ctx, [&](const core::Context& ctx, database::Executor& ex) {
    return Database().ZarnVeltConfigStore().UpsertVADeploymentConfig(ctx, ex, "f-small",
                                                                     std::vector<std::string>{net});
  }));
  unit_env->cfg.va_deployment.networks.any.clear();
  AgentComesOnlineWithTheVM();
  ASSERT_OK(deployer->DeployVA(env.ctx, Args()));
  EXPECT_EQ(last_config.FlavorID, "f-small");
  EXPECT_EQ(last_config.NetworkIDs, std::vector<std::string>{net});
}

TEST_F(DeployerTest, NoAccessibleNetworkGroupFailsWithItsCode) {
  unit_env->cfg.va_deployment.networks.any = {{{{"missing"}}}};
  auto row = deployer->DeployVA(env.ctx, Args());
  EXPECT_THAT(row, tmtest::ErrorHasText("failed to deploy appliance: resolve VA networks: "));
  EXPECT_THAT(
      row, tmtest::ErrorHasText("no candidate network group has all required networks accessible"));
  const auto* coded = core::As<errorm::Interface>(row.error());
  ASSERT_NE(coded, nullptr);
  EXPECT_EQ(coded->Kind().code, "RequiredNetworksInaccessible");
  EXPECT_EQ(runs.load(), 0);
  EXPECT_TRUE(agents.Deletes().empty()) << "nothing of this deployment to unregister";
}

TEST_F(DeployerTest, AnEmptyPersonalTenantSkipsTheAgentWaitAndTheCleanup) {
  DeployArgs args = Args();
  args.VAPersonalTenantIDStr.clear();
  auto row = deployer->DeployVA(env.ctx, args);
  ASSERT_OK(row);
  EXPECT_TRUE(env.logs.Find("skipping agent registration check: personal tenant ID not provided")
                  .has_value());
  EXPECT_TRUE(agents_server.Requests().empty());
}

// A unit without a cloud hub cannot reach the agent manager: the deployment fails before it
// makes anything, instead of following an empty pointer.
TEST_F(DeployerTest, WithoutACloudHubTheDeploymentFailsBeforeAnyVM) {
  ASSERT_EQ(domain->cloud_hub, nullptr);
  auto fresh = NewDeployer(domain);
  DeployerTestPeer::SetDeploy(*fresh,
                              [this](const core::Context& ctx, const vadeploy::Config& cfg) {
                                return VMOnlyRun(ctx, cfg);
                              });
  auto row = fresh->DeployVA(env.ctx, Args());
  EXPECT_THAT(row, tmtest::ErrorHasText("agent registration check failed: no cloud hub"));
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(VMs(), 0u);
  auto stored = Row();
  ASSERT_OK(stored);
  EXPECT_EQ(stored->status, VADeploymentStatus::kFailed);
}

TEST_F(DeployerTest, DeleteRemovesTheVMAndMarksTheRowDeleted) {
  AgentComesOnlineWithTheVM();
  auto row = deployer->DeployVA(env.ctx, Args());
  ASSERT_OK(row);
  const Inventory before = env.Snapshot();

  struct Case {
    const char* title;
    std::string vm_id;
  };
  // The row may lack the VM id; the tenant's VM is then found by its name. A second delete
  // finds nothing and succeeds.
  for (const Case& tc : {Case{"by the stored id", *row->kpx_vm_id}, Case{"again", ""}}) {
    SCOPED_TRACE(tc.title);
    DeleteArgs del;
    del.TenantUUID = kTenant;
    del.DeploymentID = row->id;
    del.KPXVMID = tc.vm_id;
    ASSERT_OK(deployer->DeleteVA(env.ctx, del));
    EXPECT_EQ(VMs(), 0u);
    EXPECT_EQ(env.Snapshot().Count("cinder/volumes"), 0u);
    auto stored = Row();
    ASSERT_OK(stored);
    EXPECT_EQ(stored->status, VADeploymentStatus::kDeleted);
  }
  (void)before;
}

// Every change a deployment makes on the cluster, failed or with its answer lost, then the
// deployment run again: the tenant ends with exactly one appliance VM, its boot volume and a
// row that names it.
struct FaultCase {
  // Whether the first deployment's agent comes online; else its wait times out and its VM is
  // deleted again, one more change to fault.
  bool agent_online;
  clusterfake::StepFaults::Kind kind;
  size_t change;
};

std::string FaultCaseName(const ::testing::TestParamInfo<FaultCase>& info) {
  const FaultCase& c = info.param;
  return std::string(c.agent_online ? "AgentOnline" : "AgentNeverOnline") +
         (c.kind == clusterfake::StepFaults::Kind::kFail ? "Failing" : "LosingAnswerOf") +
         "Change" + std::to_string(c.change);
}

class DeployerConvergenceTest : public DeployerTest,
                                public ::testing::WithParamInterface<FaultCase> {};

TEST_P(DeployerConvergenceTest, RunningAgainEndsWithOneVM) {
  const FaultCase& c = GetParam();
  auto& faults = env.cluster.faults();
  faults.Arm(c.change, c.kind);
  if (c.agent_online) AgentComesOnlineWithTheVM();
  DriveAgentWait([&] { (void)deployer->DeployVA(env.ctx, Args()); });
  EXPECT_TRUE(faults.Fired());
  faults.Reset();

  if (!c.agent_online) AgentComesOnlineWithTheVM();
  core::Result<database::VADeployment> row = core::New("not run");
  DriveAgentWait([&] { row = deployer->DeployVA(env.ctx, Args()); });
  ASSERT_OK(row);
  const Inventory inv = env.Snapshot();
  ASSERT_EQ(inv.Count("nova/servers"), 1u) << ::testing::PrintToString(inv);
  EXPECT_EQ(inv.items.at("nova/servers").begin()->first, row->kpx_vm_id.value_or(""));
  EXPECT_EQ(inv.Count("cinder/volumes"), 1u) << ::testing::PrintToString(inv);
}

constexpr auto kFail = clusterfake::StepFaults::Kind::kFail;
constexpr auto kDropAfter = clusterfake::StepFaults::Kind::kDropAfter;
// With the agent online a deployment makes one change (the server's create); with a wait that
// times out, two (the create and the delete).
INSTANTIATE_TEST_SUITE_P(
    EveryChange, DeployerConvergenceTest,
    ::testing::Values(FaultCase{true, kFail, 1}, FaultCase{true, kDropAfter, 1},
                      FaultCase{false, kFail, 1}, FaultCase{false, kDropAfter, 1},
                      FaultCase{false, kFail, 2}, FaultCase{false, kDropAfter, 2}),
    FaultCaseName);

TEST_F(DeployerTest, ADeploymentChangesTheClusterOnceOrTwice) {
  env.cluster.faults().Reset();
  AgentComesOnlineWithTheVM();
  ASSERT_OK(deployer->DeployVA(env.ctx, Args()));
  EXPECT_EQ(env.cluster.faults().Log(),
            std::vector<std::string>{"POST " + std::string(clusterfake::Nova::kPath) + "/servers"});
}

// The whole deployment, image included.
class DeployerImageTest : public DeployerTest {
 protected:
  void SetUp() override {
    DeployerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    area.SetListing({"24.10.2"});
    auto zip =
        std::make_shared<const appliancefake::SyntheticZip>(std::vector<appliancefake::ZipItem>{
            appliancefake::ZipItem::Pattern("disk.qcow2", 256 << 10)});
    const std::string url = area.AddArchive("/files/24.10.2/KPXAppliance.zip", zip);
    area.SetInstallers("24.10.2", appliancefake::DownloadArea::ApplianceDoc(
                                      url, static_cast<int64_t>(zip->Size())));
    domain->infra_info.datacenter_url = area_server.Url();
    DeployerTestPeer::SetDeploy(*deployer, [](const core::Context& ctx, vadeploy::Config cfg) {
      cfg.InsecureHTTP = true;  // the fakes serve plain http
      return vadeploy::Deploy(ctx, cfg);
    });
  }

  httpfake::Server area_server;
  appliancefake::DownloadArea area{area_server};
};

// Two tenants' deployments share one upload of the build; the one that started it is cancelled
// while the other waits: the other still gets its appliance from that upload, and the
// cancelled one, run again, reuses the image. One image, one VM per tenant.
TEST_F(DeployerImageTest, ACancelledTenantNeverFailsAnotherThatJoinedItsUpload) {
  const uuidx::UUID other = *uuidx::UUID::Parse("7c1e2d3f-4a5b-4c6d-8e7f-9a0b1c2d3e4f");
  ASSERT_OK(db().Exec("INSERT INTO tenants (uuid, name, registration_id, kind) SELECT '" +
                      other.String() + "', 'o', id, 'customer' FROM registrations"));
  // No agent wait: the test is about the image.
  DeployArgs first = Args();
  first.VAPersonalTenantIDStr = "";
  DeployArgs second = first;
  second.TenantUUID = other;
  // The uploaded image stays "saving" for a few reads: the upload is in flight meanwhile.
  env.cluster.glance().SetSavingReads(3);

  auto [first_ctx, cancel] = core::WithCancel(env.ctx);
  core::Result<database::VADeployment> a = core::New("not run");
  std::thread t([&] { a = deployer->DeployVA(first_ctx, first); });
  ASSERT_TRUE(tmtest::Eventually([&] { return env.cluster.glance().Uploads().size() == 1; },
                                 std::chrono::seconds(30)));
  core::Result<database::VADeployment> b = core::New("not run");
  std::thread u([&] { b = deployer->DeployVA(env.ctx, second); });
  ASSERT_TRUE(tmtest::Eventually(
      [&] { return env.logs.Find("VA image upload already in progress, waiting").has_value(); },
      std::chrono::seconds(30)));
  cancel();
  t.join();
  EXPECT_THAT(a, tmtest::ErrorIs(core::kCanceled));
  u.join();
  ASSERT_OK(b);
  EXPECT_EQ(b->status, VADeploymentStatus::kDeployed);

  auto again = deployer->DeployVA(env.ctx, first);
  ASSERT_OK(again);
  const Inventory inv = env.Snapshot();
  EXPECT_EQ(inv.Count("glance/images"), 1u) << ::testing::PrintToString(inv);
  EXPECT_EQ(inv.Where("glance/images", "status", "active").size(), 1u);
  EXPECT_EQ(inv.Count("nova/servers"), 2u) << ::testing::PrintToString(inv);
  EXPECT_EQ(inv.Count("cinder/volumes"), 2u) << ::testing::PrintToString(inv);
  EXPECT_EQ(env.cluster.glance().Uploads().size(), 1u) << "the build was uploaded once";
}

// Every change failed, with its answer lost, or with the run killed right after it (no undo of
// its own reaches the cluster), then run again, leaves one image of the build, one VM and its
// boot volume.
class DeployerFullRunTest : public DeployerImageTest,
                            public ::testing::WithParamInterface<clusterfake::StepFaults::Kind> {};

TEST_P(DeployerFullRunTest, RunningAgainAfterAnyFailedChangeLeavesOneImageOneVM) {
  // A dry run counts the changes.
  size_t changes = 0;
  {
    env.cluster.faults().Reset();
    AgentComesOnlineWithTheVM();
    ASSERT_OK(deployer->DeployVA(env.ctx, Args()));
    changes = env.cluster.faults().Changes();
    ASSERT_GE(changes, 3u) << ::testing::PrintToString(env.cluster.faults().Log());
  }
  for (size_t n = 1; n <= changes; ++n) {
    SCOPED_TRACE("change " + std::to_string(n));
    // A fresh tenant state: the row and the VM go, the cached image stays.
    DeleteArgs del;
    del.TenantUUID = kTenant;
    del.DeploymentID = makeDeploymentID(kInfra, kTenant);
    ASSERT_OK(deployer->DeleteVA(env.ctx, del));
    const Inventory cached = env.Snapshot();
    if (cached.items.count("glance/images")) {
      for (const auto& entry : cached.items.at("glance/images")) {
        ASSERT_OK(env.hub->Glance().Images().Delete(env.ctx, entry.first));
      }
    }
    env.cluster.faults().Arm(n, GetParam());
    AgentComesOnlineWithTheVM();
    DriveAgentWait([&] { (void)deployer->DeployVA(env.ctx, Args()); });
    env.cluster.faults().Reset();
    core::Result<database::VADeployment> row = core::New("not run");
    DriveAgentWait([&] { row = deployer->DeployVA(env.ctx, Args()); });
    ASSERT_OK(row);
    const Inventory inv = env.Snapshot();
    EXPECT_EQ(inv.Count("nova/servers"), 1u) << ::testing::PrintToString(inv);
    EXPECT_EQ(inv.Count("cinder/volumes"), 1u) << ::testing::PrintToString(inv);
    // One image of the build, and it is usable.
    EXPECT_EQ(inv.Count("glance/images"), 1u) << ::testing::PrintToString(inv);
    EXPECT_EQ(inv.Where("glance/images", "status", "active").size(), 1u)
        << ::testing::PrintToString(inv);
  }
}

INSTANTIATE_TEST_SUITE_P(EveryChange, DeployerFullRunTest,
                         ::testing::Values(clusterfake::StepFaults::Kind::kFail,
                                           clusterfake::StepFaults::Kind::kDropAfter,
                                           clusterfake::StepFaults::Kind::kKill));

}  // namespace
}  // namespace va
