// The coordinator over fakes: the cluster (identity, network, compute, block storage, image,
// panel), the cloud's credential store and agent manager, a real database, and an appliance
// deployer double that keeps the deployment row as the deployer does and boots one VM named
// after the tenant.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "connector/internal/cloud/hub.h"
#include "connector/internal/provisioning/coordinator_impl.h"
#include "connector/internal/provisioning/webcpx/idp_rules.h"
#include "pkg/clients/http_client/http_client.h"
#include "pkg/http/httpc/mwauth/mwauth.h"
#include "pkg/token/scope.h"
#include "testing/cloudfake/agent_manager.h"
#include "testing/cloudfake/credential_store.h"
#include "testing/clusterfake/hub_env.h"
#include "testing/clusterfake/inventory.h"
#include "testing/error_matchers.h"
#include "testing/pg/temp_database.h"
#include "testing/unit_env.h"

namespace provisioning {
namespace testenv {

inline const uuidx::UUID kInfra = *uuidx::UUID::Parse("5d0c8a4e-7b1f-4c3a-9e2d-1f6b8c7a9e01");
inline const uuidx::UUID kTenantA = *uuidx::UUID::Parse("0b7e4f1a-5c2d-4e8f-9a6b-3c1d2e4f5a6b");
inline const uuidx::UUID kTenantB = *uuidx::UUID::Parse("7c1e2d3f-4a5b-4c6d-8e7f-9a0b1c2d3e4f");
inline const uuidx::UUID kParent = *uuidx::UUID::Parse("2a3b4c5d-6e7f-4a8b-9c0d-1e2f3a4b5c6d");
inline const char kGlobalIDP[] = "idp-global";
inline const char kDCIDP[] = "idp-dc";
inline const char kCredential[] = "cred-va";
inline const char kToken[] = "registration-token-secret";
inline const char kVAProject[] = "p-va";

// The appliance deployer as the coordinator sees it: the deployment row as the real one keeps
// it (an existing deployed row is returned unchanged), one VM per tenant on the compute fake.
class FakeDeployer final : public va::VADeployer {
 public:
  FakeDeployer(clusterfake::HubEnv& env, database::Database& db) : env_(env), db_(db) {}

  core::Result<database::VADeployment> DeployVA(const core::Context& ctx,
                                                const va::DeployArgs& args) override {
    {
      // A held deployment ends with its context, as the real one's agent wait does.
      auto wake = ctx.Done().OnFire([this] {
        std::lock_guard lock(mu_);
        released_.notify_all();
      });
      std::unique_lock lock(mu_);
      deploys_.push_back(args);
      ++in_deploy_;
      entered_.notify_all();
      released_.wait(lock, [&] { return !hold_ || ctx.Done().Fired(); });
      --in_deploy_;
      if (ctx.Done().Fired()) return ctx.Err();
      if (fail_deploy_) return core::New("appliance deployment failed");
    }
    database::VADeployment row;
    core::Error err = db_.WithTx(ctx, [&](const core::Context& ctx, database::Executor& ex) {
      auto got = db_.VADeployments().GetByTenantUUID(ctx, ex, args.TenantUUID);
      if (got.ok() && got->status == database::VADeploymentStatus::kDeployed) {
        row = *got;
        return core::Error();
      }
      database::VADeployment fields;
      fields.status = database::VADeploymentStatus::kDeployed;
      const std::string vm = env_.cluster.nova().AddServer("zv-va-" + args.TenantUUID.String());
      env_.cluster.nova().SetServerField(vm, "tenant_id", kVAProject);
      fields.kpx_vm_id = vm;
      if (got.ok()) {
        auto upd = db_.VADeployments().Update(ctx, ex, got->id, fields);
        if (!upd.ok()) return upd.error();
        row = *upd;
        return core::Error();
      }
      fields.tenant_uuid = args.TenantUUID;
      auto made = db_.VADeployments().Create(ctx, ex, fields);
      if (!made.ok()) return made.error();
      row = *made;
      return core::Error();
    });
    if (err) return err;
    return row;
  }

  core::Error DeleteVA(const core::Context& ctx, const va::DeleteArgs& args) override {
    {
      std::lock_guard lock(mu_);
      deletes_.push_back(args);
      if (fail_delete_) return core::New("appliance deletion failed");
    }
    sdi::Scope scope;
    scope.project_id = kVAProject;
    core::Error err = openstack::WithScoped(
        ctx, *env_.hub, scope,
        [&](const core::Context& ctx, const std::shared_ptr<openstack::Hub>& scoped) {
          return scoped->Nova().Servers().DeleteAndWait(ctx, args.KPXVMID);
        });
    if (err) return core::Wrap(err, "appliance deletion failed");
    database::VADeployment fields;
    fields.status = database::VADeploymentStatus::kDeleted;
    return db_.WithTx(ctx, [&](const core::Context& ctx, database::Executor& ex) {
      return db_.VADeployments().Update(ctx, ex, args.DeploymentID, fields).error();
    });
  }

  void FailDeploy(bool fail) {
    std::lock_guard lock(mu_);
    fail_deploy_ = fail;
  }
  void FailDelete(bool fail) {
    std::lock_guard lock(mu_);
    fail_delete_ = fail;
  }
  // Deployments wait inside DeployVA until Release.
  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    released_.notify_all();
  }
  void WaitEntered() {
    std::unique_lock lock(mu_);
    entered_.wait(lock, [&] { return in_deploy_ > 0; });
  }
  std::vector<va::DeployArgs> Deploys() const {
    std::lock_guard lock(mu_);
    return deploys_;
  }
  std::vector<va::DeleteArgs> Deletes() const {
    std::lock_guard lock(mu_);
    return deletes_;
  }

 private:
  clusterfake::HubEnv& env_;
  database::Database& db_;
  mutable std::mutex mu_;
  std::condition_variable entered_, released_;
  bool hold_ = false;
  int in_deploy_ = 0;
  bool fail_deploy_ = false;
  bool fail_delete_ = false;
  std::vector<va::DeployArgs> deploys_;
  std::vector<va::DeleteArgs> deletes_;
};

// Always the same token: the fakes check that one is sent.
inline token::ScopingGetter FixedTokens() {
  return [](const token::Scope&) -> token::Getter {
    return [](const core::Context&, const logcore::Logger&, const token::Fn& fn) {
      return fn(core::Secret("cloud-token"));
    };
  };
}

// One cluster, cloud and coordinator over a database (shared by the environments of a test).
struct Env {
  clusterfake::HubEnv cluster;
  httpfake::Server cloud_server;
  cloudfake::CredentialStore creds{cloud_server};
  cloudfake::AgentManager agents{cloud_server};
  std::shared_ptr<database::Database> db;
  std::shared_ptr<FakeDeployer> deployer;
  // The agent unit's side of the coordinator; a test may change the configuration.
  std::shared_ptr<tmtest::UnitEnv> unit_env = std::make_shared<tmtest::UnitEnv>();
  std::shared_ptr<Domain> domain = std::make_shared<Domain>();
  std::shared_ptr<coordinator> coord;
  std::string fast_type;

  // `clock` (the real clock when null) measures the coordinator's deadlines; `hub_clock` drives
  // the cluster's tokens and transitions and the hub's waits.
  Env(std::shared_ptr<database::Database> database, int64_t registration_id,
      clocking::Clock* clock = nullptr, clocking::Clock* hub_clock = nullptr)
      : cluster(hub_clock), db(std::move(database)) {
    // The cluster's internet network, external for every project (its policy for "*").
    cluster.cluster.neutron().Add(
        "networks", {{"name", "public"}, {"project_id", "p-admin"}, {"router:external", true}});
    fast_type = cluster.cluster.cinder().AddVolumeType({{"name", "fast"}});
    cluster.cluster.panel().resources().AddStoragePolicy({{"id", fast_type}, {"name", "fast"}});
    for (const char* idp : {kGlobalIDP, kDCIDP}) {
      cluster.cluster.panel().resources().AddIDP(
          cluster.domain_id, {{"id", idp}, {"name", idp}, {"mapping", nlohmann::json::array()}});
    }
    cluster.cluster.identity().Add(
        "projects", {{"id", kVAProject}, {"name", "va"}, {"domain_id", cluster.domain_id}});
    creds.PutCredential(kCredential, kToken);
    deployer = std::make_shared<FakeDeployer>(cluster, *db);

    unit_env->cfg.provisioning.timeout = std::chrono::minutes(30);
    unit_env->cfg.provisioning.cleanup_timeout = std::chrono::minutes(5);
    unit_env->cfg.registration.storage_policy_name = "fast";
    unit_env->cfg.project.internet_networks.any = {{{{"public"}}}};
    domain->env = unit_env;
    domain->db = db;
    domain->infra_info.id = registration_id;
    domain->infra_info.infra_id = kInfra;
    domain->infra_info.domain_id = cluster.domain_id;
    domain->infra_info.va_project_id = kVAProject;
    domain->infra_info.datacenter_url = cloud_server.Url();
    domain->openstack = cluster.hub;
    domain->webcp_api = cluster.panel;
    domain->event_bus = eventbus::New();
    domain->cloud_hub =
        cloud::NewHub(*urlx::Parse(cloud_server.Url()), httpcx::ClientBuilder(clocking::Real()), {},
                      FixedTokens(), token::RootScope());
    Options opts = Opts();
    opts.clock = clock;
    coord = newCoordinator(domain, std::move(opts));
  }

  // The coordinator's replacements, as the environment gives them.
  Options Opts() const {
    Options opts;
    opts.va_deployer = deployer;
    opts.agent_manager =
        [url = cloud_server.Url()]() -> core::Result<agent_manager::AgentManagerPtr> {
      httpc::Client http = httpcx::ClientBuilder(clocking::Real())
                               .WithAuthMiddleware(mwauth::New(FixedTokens()(token::RootScope())))
                               .Build();
      return agent_manager::NewHTTPClient(url, http_client::NewFromHTTPClient(http));
    };
    return opts;
  }

  // A coordinator of another process over the same cluster and database: claims of its own
  // `owner`, locks of its own, claims of `lease_term`, its own `clock` (the real one when null).
  std::shared_ptr<coordinator> OtherProcess(const std::string& owner, TenantLocks* locks,
                                            clocking::Duration lease_term,
                                            clocking::Clock* clock = nullptr) const {
    Options opts = Opts();
    opts.owner = owner;
    opts.locks = locks;
    opts.lease_term = lease_term;
    opts.clock = clock;
    return newCoordinator(domain, std::move(opts));
  }

  const core::Context& ctx() const { return cluster.ctx; }

  // Everything on the cluster, the quota records of the services included.
  clusterfake::Inventory Snapshot() { return cluster.Snapshot(); }

  std::vector<kpx_client::KPXIDPMappingRule> Rules(const std::string& idp) {
    auto rules = webcpx::GetIDPMappingRules(ctx(), cluster.panel, cluster.domain_id, idp);
    EXPECT_OK(rules);
    return rules.ok() ? *rules : std::vector<kpx_client::KPXIDPMappingRule>{};
  }
};

inline TenantProvisionArgs ProvisionArgs(const uuidx::UUID& tenant, const std::string& name) {
  TenantProvisionArgs a;
  a.tenant = {tenant, database::TenantKind::kCustomer, name};
  a.parent_tenant = {kParent, database::TenantKind::kPartner, "Partner"};
  a.quotas = {.vcpu_count = 8,
              .memory_mb = 16384,
              .storage_gb = 50,
              .hot_storage_gb = 100,
              .floating_ip_count = 2,
              .vpn_connection_count = 1};
  a.internet_access = true;
  a.image_upload = true;
  a.registration_token_credential_id = kCredential;
  a.va_personal_tenant_id = "personal-tenant";
  return a;
}

// The row names only what is on the cluster: its project, service user and groups each exist
// when the row holds their id. `what` says where the check was made.
inline void ExpectRowNamesOnlyWhatExists(const database::Tenant& row,
                                         const clusterfake::Inventory& inv,
                                         const std::string& what) {
  SCOPED_TRACE(what);
  auto exists = [&](const char* kind, const std::string& id) {
    EXPECT_EQ(inv.Where(kind, "id", id).size(), 1u) << "the row names " << kind << " " << id;
  };
  if (row.kpx_project_id) exists("keystone/projects", *row.kpx_project_id);
  if (row.kpx_va_user_id) exists("keystone/users", *row.kpx_va_user_id);
  for (const std::string* id :
       {&row.group_id, &row.reader_group_id, &row.support_operator_group_id}) {
    if (!id->empty()) exists("keystone/groups", *id);
  }
}

// The coordinator's registration (with both identity providers) and the partner above the
// test tenants (its own resources are not part of these tests); the registration row's id.
inline core::Result<int64_t> SeedRegistration(const core::Context& ctx, database::Database& store,
                                              const tmtest::TempDatabase& raw) {
  database::Registration reg;
  reg.uuid = kInfra;
  reg.registered_name = "reg";
  reg.datacenter_url = "https://dc.example";
  reg.type = database::RegistrationType::kPrimary;
  reg.status = database::RegistrationStatus::kRegistered;
  reg.health = database::RegistrationHealth::kHealthy;
  int64_t id = 0;
  core::Error err = store.WithTx(ctx, [&](const core::Context& ctx, database::Executor& ex) {
    if (core::Error e = store.Registrations().Create(ctx, ex, reg)) return e;
    if (core::Error e = store.Registrations().UpdateOIDCByUUID(ctx, ex, kInfra, kGlobalIDP, kDCIDP,
                                                               "", "", core::Secret())) {
      return e;
    }
    auto got = store.Registrations().GetByUUID(ctx, ex, kInfra);
    if (got.ok()) id = got->id;
    return got.error();
  });
  if (err) return err;
  err = raw.Exec("INSERT INTO tenants (uuid, name, registration_id, kind, status) VALUES ('" +
                 kParent.String() + "', 'Partner', " + std::to_string(id) +
                 ", 'partner', 'provisioned')");
  if (err) return err;
  return id;
}

// A migrated database with the registration row of the coordinator.
class CoordinatorTest : public tmtest::PgTest {
 protected:
  void SetUp() override {
    tmtest::PgTest::SetUp();
    if (IsSkipped()) return;
    auto id = SeedRegistration(ctx(), Database(), db());
    ASSERT_OK(id);
    registration_id_ = *id;
  }

  std::shared_ptr<database::Database> SharedDatabase() {
    return std::shared_ptr<database::Database>(&Database(), [](database::Database*) {});
  }
  std::unique_ptr<Env> NewEnv(clocking::Clock* clock = nullptr,
                              clocking::Clock* hub_clock = nullptr) {
    return std::make_unique<Env>(SharedDatabase(), registration_id_, clock, hub_clock);
  }

  // The tenant row; "absent" when there is none.
  std::string Status(const uuidx::UUID& tenant) {
    return Value("SELECT coalesce((SELECT status::text FROM tenants WHERE uuid = '" +
                 tenant.String() + "'), 'absent')");
  }
  std::optional<database::Tenant> Row(const uuidx::UUID& tenant) {
    std::optional<database::Tenant> row;
    EXPECT_OK(Database().WithTx(ctx(), [&](const core::Context& ctx, database::Executor& ex) {
      auto got = Database().Tenants().Get(ctx, ex, tenant);
      if (got.ok()) row = *got;
      return core::Error();
    }));
    return row;
  }

  int64_t registration_id_ = 0;
};

}  // namespace testenv
}  // namespace provisioning
