#include "connector/internal/unit/ctrlapiunit/controller/bootstrap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "connector/internal/unit/ctrlapiunit/controller/bootstrap_roles.h"
#include "connector/internal/unit/ctrlapiunit/controller/bootstrap_storage.h"
#include "connector/internal/unit/ctrlapiunit/controller/configuration_controller.h"
#include "connector/internal/unit/ctrlapiunit/controller/footprint_fixture_test.h"
#include "connector/internal/webcp/auth.h"
#include "connector/internal/webcp/token_getter.h"
#include "pkg/http/httpc/mwrepeat/mwrepeat.h"
#include "pkg/urlx/url.h"
#include "testing/error_matchers.h"

namespace controller {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

constexpr const char* kDomainName = kFootprintDomainName;
constexpr const char* kProjectName = kFootprintProjectName;
constexpr const char* kPolicyName = kFootprintPolicyName;

class BootstrapTest : public FootprintTest {
 protected:
  core::Error Run() { return NewBootstrap(NewDomain())(cluster_.ctx); }

  database::ZarnVeltConfiguration Row() {
    database::ZarnVeltConfiguration cfg;
    EXPECT_OK(Database().WithTx(ctx(), [&](const core::Context& c, database::Executor& ex) {
      auto got = Database().ZarnVeltConfigStore().Get(c, ex);
      if (!got.ok()) return got.error();
      cfg = *got;
      return core::Error();
    }));
    return cfg;
  }

  std::vector<json> Keystone(const std::string& kind, const std::string& key,
                             const std::string& value) {
    return cluster_.Snapshot().Where("keystone/" + kind, key, value);
  }

  // The domains the connector's settings name.
  std::vector<json> ZarnVeltDomains() { return Keystone("domains", "name", kDomainName); }
};

TEST_F(BootstrapTest, EmptyClusterGetsTheWholeFootprintAndTheRowNamesIt) {
  ASSERT_OK(Run());

  auto domains = ZarnVeltDomains();
  ASSERT_EQ(domains.size(), 1u);
  EXPECT_EQ(domains[0]["description"], "Domain for Zarn Velt");
  EXPECT_EQ(domains[0]["enabled"], true);
  const std::string domain_id = domains[0]["id"];
  auto groups = Keystone("groups", "domain_id", domain_id);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0]["name"], "domain-admin");
  auto projects = Keystone("projects", "domain_id", domain_id);
  ASSERT_EQ(projects.size(), 1u);
  EXPECT_EQ(projects[0]["name"], kProjectName);
  EXPECT_EQ(projects[0]["description"], "Project for Zarn Velt VA Appliances");
  const std::string project_id = projects[0]["id"];
  const std::string group_id = groups[0]["id"];

  using A = clusterfake::KeystoneResources::Assignment;
  const std::string user = clusterfake::Keystone::User().id;
  auto role = [&](const char* name) { return cluster_.RoleID(name); };
  std::vector<A> made;
  for (const A& a : cluster_.cluster.identity().Assignments()) {
    if (a.target_id == domain_id || a.target_id == project_id) made.push_back(a);
  }
  EXPECT_THAT(made, UnorderedElementsAre(
                        A{"domains", domain_id, "users", user, role("admin"), false},
                        A{"domains", domain_id, "users", user, role("admin"), true},
                        A{"domains", domain_id, "groups", group_id, role("domain_admin"), false},
                        A{"domains", domain_id, "groups", group_id, role("domain_admin"), true},
                        A{"domains", domain_id, "groups", group_id, role("image_upload"), false},
                        A{"domains", domain_id, "groups", group_id, role("image_upload"), true},
                        A{"projects", project_id, "users", user, role("admin"), false},
                        A{"projects", project_id, "users", user, role("admin"), true},
                        A{"projects", project_id, "users", user, role("guest_exec"), false},
                        A{"projects", project_id, "users", user, role("guest_exec"), true}));

  clusterfake::PanelResources& panel = cluster_.cluster.panel().resources();
  auto policies = panel.StoragePolicies();
  ASSERT_EQ(policies.size(), 1u);
  EXPECT_EQ(policies[0]["name"], kPolicyName);
  EXPECT_EQ(policies[0]["redundancy"]["type"], "raid6");
  EXPECT_EQ(policies[0]["redundancy"]["m"], 2);
  EXPECT_EQ(policies[0]["redundancy"]["n"], 2);
  EXPECT_EQ(policies[0]["failure_domain"], "host");
  auto domain_quota = panel.DomainQuota(domain_id);
  ASSERT_TRUE(domain_quota.has_value());
  EXPECT_EQ(domain_quota->storage_policies, (std::map<std::string, int64_t>{{kPolicyName, -1}}));
  EXPECT_EQ(domain_quota->limits.at("volumes_backups"), 0);
  auto project_quota = panel.ProjectQuota(project_id);
  ASSERT_TRUE(project_quota.has_value());
  EXPECT_EQ(project_quota->storage_policies, (std::map<std::string, int64_t>{{kPolicyName, -1}}));
  EXPECT_EQ(panel.S3Service(domain_id), true);

  const database::ZarnVeltConfiguration row = Row();
  EXPECT_EQ(row.domain_id, domain_id);
  EXPECT_EQ(row.domain_name, kDomainName);
  EXPECT_EQ(row.domain_admin_group_id, group_id);
  EXPECT_EQ(row.va_project_id, project_id);
  EXPECT_EQ(row.va_project_name, kProjectName);
  EXPECT_EQ(row.default_storage_policy_id, policies[0]["id"].get<std::string>());
  EXPECT_EQ(row.default_storage_policy_name, kPolicyName);
}

// The cluster user's own role is inherited to the projects of the connector's domain: with an
// identity service that grants a project login only for a role on the project, the projects
// made in the domain after the bootstrap (the tenants') can be logged in to; a project of
// another domain, where the connector made no role, cannot.
TEST_F(BootstrapTest, ProjectsOfTheDomainCanBeLoggedInToAfterTheBootstrap) {
  clusterfake::KeystoneResources& identity = cluster_.cluster.identity();
  ASSERT_OK(Run());
  auto domains = ZarnVeltDomains();
  ASSERT_EQ(domains.size(), 1u);
  const std::string tenant = identity.Add(
      "projects", {{"name", "tenant"}, {"domain_id", domains[0]["id"].get<std::string>()}});
  const std::string elsewhere =
      identity.Add("projects", {{"name", "elsewhere"}, {"domain_id", "d-other"}});
  auto login = [&](const std::string& project) {
    sdi::Scope scope;
    scope.project_id = project;
    auto scoped = cluster_.hub->Scoped(cluster_.ctx, scope);
    if (!scoped.ok()) return scoped.error();
    scoped->close();
    return core::Error();
  };
  EXPECT_OK(login(tenant));
  EXPECT_THAT(login(elsewhere), tmtest::ErrorHasText("status 401"));
}

// A repeat on a cluster that has everything changes nothing in the identity service and
// nothing that the panel lets it read back. The project's quota and the domain's S3 switch
// cannot be read from the panel, so they are sent again, with the same values.
TEST_F(BootstrapTest, RepeatMakesNoChangeThatItCanCheck) {
  ASSERT_OK(Run());
  const clusterfake::Inventory before = cluster_.Snapshot();
  const database::ZarnVeltConfiguration row = Row();
  cluster_.cluster.faults().Reset();

  ASSERT_OK(Run());

  const std::string quota = "POST /api/v2/compute/quotas/" + row.va_project_id + "/";
  const std::string s3 = "PUT /api/v2/s3service/domain/" + row.domain_id + "/";
  EXPECT_THAT(cluster_.cluster.faults().Log(), ElementsAre(quota, s3));
  EXPECT_THAT(clusterfake::Diff(before, cluster_.Snapshot()), IsEmpty());
  const database::ZarnVeltConfiguration again = Row();
  EXPECT_EQ(again.domain_id, row.domain_id);
  EXPECT_EQ(again.va_project_id, row.va_project_id);
  EXPECT_EQ(again.domain_admin_group_id, row.domain_admin_group_id);
  EXPECT_EQ(again.default_storage_policy_id, row.default_storage_policy_id);
}

// The configuration row lost (a new database, a registration made again) while the footprint
// stays: the next run adopts the domain's group, which only a token of that domain lists.
TEST_F(BootstrapTest, LostRowAdoptsTheFootprintInPlace) {
  ASSERT_OK(Run());
  const database::ZarnVeltConfiguration row = Row();
  ASSERT_OK(db().Exec("DELETE FROM zv_config"));

  ASSERT_OK(Run());
  EXPECT_EQ(Keystone("groups", "domain_id", row.domain_id).size(), 1u);
  const database::ZarnVeltConfiguration again = Row();
  EXPECT_EQ(again.domain_id, row.domain_id);
  EXPECT_EQ(again.domain_admin_group_id, row.domain_admin_group_id);
  EXPECT_EQ(again.va_project_id, row.va_project_id);
}

TEST_F(BootstrapTest, ConcurrentBootstrapsMakeOneDomain) {
  core::Error first, second;
  std::thread a([&] { first = Run(); });
  std::thread b([&] { second = Run(); });
  a.join();
  b.join();
  EXPECT_OK(first);
  EXPECT_OK(second);
  EXPECT_EQ(ZarnVeltDomains().size(), 1u);
  size_t creates = 0;
  for (const std::string& change : cluster_.cluster.faults().Log()) {
    if (change == "POST /v3/domains") ++creates;
  }
  EXPECT_EQ(creates, 1u);
  EXPECT_EQ(cluster_.Snapshot().Where("keystone/projects", "name", kProjectName).size(), 1u);
  EXPECT_EQ(cluster_.cluster.panel().resources().StoragePolicies().size(), 1u);
}

// The cluster user cannot be given its role on the domain just made: the domain stays (the
// identity service refuses to delete an enabled domain) and the next run adopts it.
TEST_F(BootstrapTest, DomainMadeBeforeAFailureIsAdoptedByTheNextRun) {
  cluster_.cluster.faults().Arm(2);  // 1: POST /v3/domains, 2: the user's role on it
  EXPECT_THAT(Run(), tmtest::ErrorHasText("failed to ensure zarn velt domain: "));
  ASSERT_TRUE(cluster_.cluster.faults().Fired());
  auto domains = ZarnVeltDomains();
  ASSERT_EQ(domains.size(), 1u);

  cluster_.cluster.faults().Reset();
  ASSERT_OK(Run());
  EXPECT_THAT(ZarnVeltDomains(), ElementsAre(domains[0]));
  EXPECT_EQ(Row().domain_id, domains[0]["id"].get<std::string>());
  for (const std::string& change : cluster_.cluster.faults().Log()) {
    EXPECT_NE(change, "POST /v3/domains");
    EXPECT_NE(change.rfind("DELETE", 0), 0u) << change;
  }
}

// Whatever change fails, the next run ends with one of each: no orphan, no duplicate.
TEST_F(BootstrapTest, FailureAtAnyChangeConvergesOnTheNextRun) {
  ASSERT_OK(Run());
  const size_t changes = cluster_.cluster.faults().Changes();
  ASSERT_GT(changes, 10u);
  for (size_t n = 1; n <= changes; ++n) {
    SCOPED_TRACE("failing change " + std::to_string(n));
    clusterfake::HubEnv fresh;
    AddClusterUser(fresh);
    ASSERT_OK(db().Exec("DELETE FROM zv_config"));
    Bootstrap bootstrap = NewBootstrap(NewDomain(&fresh));
    fresh.cluster.faults().Arm(n);
    EXPECT_THAT(bootstrap(fresh.ctx), tmtest::ErrorHasText("failed"));
    fresh.cluster.faults().Reset();
    ASSERT_OK(bootstrap(fresh.ctx));
    const clusterfake::Inventory inv = fresh.Snapshot();
    auto domains = inv.Where("keystone/domains", "name", kDomainName);
    ASSERT_EQ(domains.size(), 1u);
    EXPECT_EQ(inv.Where("keystone/groups", "domain_id", domains[0]["id"].get<std::string>()).size(),
              1u);
    auto projects = inv.Where("keystone/projects", "domain_id", domains[0]["id"]);
    ASSERT_EQ(projects.size(), 1u);
    auto policies = fresh.cluster.panel().resources().StoragePolicies();
    ASSERT_EQ(policies.size(), 1u);
    const database::ZarnVeltConfiguration row = Row();
    EXPECT_EQ(row.domain_id, domains[0]["id"].get<std::string>());
    EXPECT_EQ(row.va_project_id, projects[0]["id"].get<std::string>());
    EXPECT_EQ(row.default_storage_policy_id, policies[0]["id"].get<std::string>());
  }
}

// A storage policy that the configuration route stores while a bootstrap runs stays stored,
// and the quotas are set up for it.
// The panel makes the default storage policy, but its answer is lost: the creation is not
// sent again by a client that repeats failed calls; the policy made is found by its name and
// kept. One policy in all.
TEST_F(BootstrapTest, ALostStoragePolicyAnswerKeepsThePolicyMade) {
  const clusterfake::ClusterConfig cfg = cluster_.cluster.Config();
  auto url = urlx::Parse(cfg.webcp_address);
  ASSERT_OK(url);
  auto repeat = std::make_shared<mwrepeat::Options>();
  repeat->max_tries = 3;
  repeat->delay_func = [] {
    return [] { return mwrepeat::Duration(std::chrono::milliseconds(10)); };
  };
  const httpcx::ClientBuilder b(clocking::Real());
  token::Getter sessions = webcp::NewTokenGetter(b.WithNoRepeat().Build(), *url, cfg.username,
                                                 core::Secret(cfg.password), clocking::Real());
  const webcp::API panel = webcp::NewAPI(
      *url, b.WithRepeatOptions(repeat).WithAuthMiddleware(webcp::NewAuth(sessions)).Build());
  cluster_.cluster.faults().Arm(1, clusterfake::StepFaults::Kind::kDropAfter);
  auto choice = ensureZarnVeltDefaultStoragePolicy(cluster_.ctx, panel, env_->cfg.registration, "");
  ASSERT_OK(choice);
  EXPECT_TRUE(cluster_.cluster.faults().Fired());
  auto policies = cluster_.cluster.panel().resources().StoragePolicies();
  ASSERT_EQ(policies.size(), 1u);
  EXPECT_EQ(choice->id, policies[0]["id"].get<std::string>());
  EXPECT_EQ(choice->name, kPolicyName);
}

TEST_F(BootstrapTest, StoragePolicyStoredMeanwhileIsKept) {
  clusterfake::PanelResources& panel = cluster_.cluster.panel().resources();
  const std::string chosen = panel.AddStoragePolicy({{"name", "gold"}});
  std::shared_ptr<ConfigurationController> configuration = NewConfigurationController(NewDomain());
  // The compute status is read after the domain and the project are written down.
  cluster_.cluster.panel().Route("GET", "/api/v2/compute/cluster/", [&](server::Request&) {
    UpdateConfigurationParams params;
    params.storage_policy_id = chosen;
    EXPECT_OK(configuration->UpdateConfiguration(cluster_.ctx, params));
    return clusterfake::StatefulFake::Json(200, {{"status", "active"}});
  });

  ASSERT_OK(Run());

  EXPECT_EQ(Row().default_storage_policy_id, chosen);
  EXPECT_EQ(panel.StoragePolicies().size(), 1u);  // none made for the configured name
  auto quota = panel.DomainQuota(Row().domain_id);
  ASSERT_TRUE(quota.has_value());
  EXPECT_EQ(quota->storage_policies, (std::map<std::string, int64_t>{{"gold", -1}}));
}

TEST_F(BootstrapTest, EmptyStoredDomainNameUsesTheConfiguredOne) {
  // A row made by a storage policy alone: no domain yet, and no name.
  const std::string policy = cluster_.cluster.panel().resources().AddStoragePolicy({{"name", "p"}});
  ASSERT_OK(Database().WithTx(ctx(), [&](const core::Context& c, database::Executor& ex) {
    return Database().ZarnVeltConfigStore().UpsertStoragePolicyID(c, ex, policy);
  }));
  const size_t domains_before = cluster_.cluster.identity().Count("domains");

  ASSERT_OK(Run());

  EXPECT_EQ(ZarnVeltDomains().size(), 1u);
  EXPECT_EQ(cluster_.cluster.identity().Count("domains"), domains_before + 1);
  const database::ZarnVeltConfiguration row = Row();
  EXPECT_EQ(row.domain_name, kDomainName);
  EXPECT_EQ(row.domain_id, ZarnVeltDomains()[0]["id"].get<std::string>());
  EXPECT_EQ(row.default_storage_policy_id, policy);
}

// Without a name to look for, nothing is listed: a listing without a name would find the
// cluster's own domains, and the first of them would be taken for the connector's.
TEST_F(BootstrapTest, NoDomainNameRefusesBeforeListing) {
  env_->cfg.registration.domain_name.clear();
  EXPECT_THAT(Run(), tmtest::ErrorTextIs("failed to ensure zarn velt domain: "
                                         "registration.domain_name is required to find the zarn "
                                         "velt domain"));
  for (const auto& r : cluster_.cluster.OpenStackRequests()) {
    EXPECT_NE(r.path, "/v3/domains") << r.method << " " << r.target;
  }
}

TEST_F(BootstrapTest, StoredDomainThatIsGoneIsMadeAgain) {
  ASSERT_OK(Run());
  const std::string old_id = Row().domain_id;
  ASSERT_OK(db().Exec("UPDATE zv_config SET domain_id = 'gone', domain_admin_group_id = ''"));

  ASSERT_OK(Run());
  EXPECT_EQ(Row().domain_id, old_id);  // found by name again
}

TEST_F(BootstrapTest, TwoDomainsOfTheNameFailWithoutWriting) {
  cluster_.cluster.identity().Add("domains", {{"name", kDomainName}});
  cluster_.cluster.identity().Add("domains", {{"name", kDomainName}, {"id", "other"}});
  EXPECT_THAT(Run(), tmtest::ErrorTextIs("failed to ensure zarn velt domain: multiple domains "
                                         "with name \"zarn-velt\" found in keystone"));
  EXPECT_EQ(Value("SELECT count(*) FROM zv_config"), "0");
}

// The cluster user's own domain or the cluster's default domain is never taken for the
// connector's: the user would get admin over every project there. Refused before any role is
// given and before the row is written.
TEST_F(BootstrapTest, ClusterUsersOwnOrDefaultDomainIsRefusedBeforeAnyRole) {
  const clusterfake::Keystone::User user;
  struct Case {
    const char* name;
    std::string configured;  // registration.domain_name
    const char* stored_row;  // a row written by an earlier version, or null
    std::string want;
  };
  const std::vector<Case> cases = {
      {"configured name of the user's domain", user.domain_name, nullptr,
       "failed to ensure zarn velt domain: domain \"Default\" is the cluster user's own domain: "
       "the connector needs a domain of its own (registration.domain_name)"},
      {"stored id of the user's domain", kDomainName,
       "INSERT INTO zv_config (domain_id, domain_name) VALUES ('d-default', 'adopted')",
       "failed to ensure zarn velt domain: domain \"adopted\" is the cluster user's own domain: "
       "the connector needs a domain of its own (registration.domain_name)"},
      {"found domain is the cluster's default", "legacy", nullptr,
       "failed to ensure zarn velt domain: domain \"legacy\" is the cluster's default domain: "
       "the connector needs a domain of its own (registration.domain_name)"},
  };
  cluster_.cluster.identity().Add("domains", {{"id", "default"}, {"name", "legacy"}});
  env_->cfg.zarn_velt_cluster.domain_id = user.domain_id;
  env_->cfg.zarn_velt_cluster.domain_name = user.domain_name;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK(db().Exec("DELETE FROM zv_config"));
    if (c.stored_row) {
      ASSERT_OK(db().Exec(c.stored_row));
    }
    env_->cfg.registration.domain_name = c.configured;
    cluster_.cluster.faults().Reset();
    const size_t assignments = cluster_.cluster.identity().Assignments().size();

    EXPECT_THAT(Run(), tmtest::ErrorTextIs(c.want));

    EXPECT_THAT(cluster_.cluster.faults().Log(), IsEmpty()) << "no change on the cluster";
    EXPECT_EQ(cluster_.cluster.identity().Assignments().size(), assignments);
    EXPECT_EQ(Value("SELECT count(*) FROM zv_config"), c.stored_row ? "1" : "0");
  }
}

// The statuses under which compute is advertised get the storage policy; others do not, but
// S3 and the row are still handled.
TEST_F(BootstrapTest, StoragePolicyFollowsTheComputeStatus) {
  struct Case {
    std::string status;
    bool policy;
  };
  for (const Case& c : {Case{"active", true}, Case{"warning", true}, Case{"Active", false},
                        Case{"maintenance", false}}) {
    SCOPED_TRACE(c.status);
    clusterfake::HubEnv fresh;
    AddClusterUser(fresh);
    fresh.cluster.panel().resources().SetComputeStatus(c.status);
    ASSERT_OK(db().Exec("DELETE FROM zv_config"));
    ASSERT_OK(NewBootstrap(NewDomain(&fresh))(fresh.ctx));
    const database::ZarnVeltConfiguration row = Row();
    EXPECT_EQ(fresh.cluster.panel().resources().StoragePolicies().size(), c.policy ? 1u : 0u);
    EXPECT_EQ(fresh.cluster.panel().resources().DomainQuota(row.domain_id).has_value(), c.policy);
    EXPECT_EQ(row.default_storage_policy_id.empty(), !c.policy);
    EXPECT_EQ(fresh.cluster.panel().resources().S3Service(row.domain_id), true);
  }
}

TEST_F(BootstrapTest, QuotasKeepTheDefaultLimitAndCloseTheOthers) {
  ASSERT_OK(Run());
  const database::ZarnVeltConfiguration row = Row();
  clusterfake::PanelResources& panel = cluster_.cluster.panel().resources();
  panel.AddStoragePolicy({{"name", "other"}});
  // Another policy in the domain's quota, and a limit of the default set by an operator.
  ASSERT_OK(cluster_.panel.Compute().DomainQuotas().Domain(row.domain_id).Post(cluster_.ctx, [] {
    webcp::QuotaArgs args = webcp::NewQuotaArgs(webcp::NewResourceUnlimitedQuotas());
    args.storage.storage_policies = {{kPolicyName, {100}}, {"other", {50}}};
    return args;
  }()));

  ASSERT_OK(Run());
  const std::map<std::string, int64_t> want = {{kPolicyName, 100}, {"other", 0}};
  EXPECT_EQ(panel.DomainQuota(row.domain_id)->storage_policies, want);
  EXPECT_EQ(panel.ProjectQuota(row.va_project_id)->storage_policies, want);
}

TEST_F(BootstrapTest, NoClusterWithS3SkipsIt) {
  cluster_.cluster.panel().resources().SetClusters({{1, "c1", false}, {2, "c2", false}});
  ASSERT_OK(Run());
  EXPECT_EQ(cluster_.cluster.panel().resources().S3Service(Row().domain_id), std::nullopt);
}

TEST_F(BootstrapTest, MissingPolicyNameFailsAfterTheDomainIsRecorded) {
  env_->cfg.registration.storage_policy_name.clear();
  EXPECT_THAT(Run(), tmtest::ErrorTextIs("failed to ensure zarn velt default storage policy: "
                                         "registration.storage_policy_name is required to ensure "
                                         "the Zarn Velt default storage policy"));
  const database::ZarnVeltConfiguration row = Row();
  EXPECT_FALSE(row.domain_id.empty());
  EXPECT_FALSE(row.va_project_id.empty());
}

TEST_F(BootstrapTest, GlobalRoleWinsOverOneOfADomain) {
  std::vector<sdi::Role> roles(3);
  roles[0].id = "r-dom";
  roles[0].name = "admin";
  roles[0].domain_id = "d1";
  roles[1].id = "r-other";
  roles[1].name = "member";
  roles[2].id = "r-global";
  roles[2].name = "admin";
  EXPECT_EQ(getRole(roles, "admin")->id, "r-global");
  roles.pop_back();
  EXPECT_EQ(getRole(roles, "admin")->id, "r-dom");
  EXPECT_THAT(getRole(roles, "reader"),
              tmtest::ErrorTextIs("failed to find role with name \"reader\""));
}

}  // namespace
}  // namespace controller
