#include "connector/internal/unit/usageunit/collect_and_report.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "connector/internal/unit/rootunit/setup_zarn_velt.h"
#include "connector/internal/unit/usageunit/job.h"
#include "connector/internal/zvchttp/client_builder.h"
#include "pkg/clocking/fake_clock.h"
#include "pkg/logcore/context.h"
#include "pkg/scribe/registrar.h"
#include "pkg/strx/strx.h"
#include "testing/cloudfake/backup_account_server.h"
#include "testing/cloudfake/zvms.h"
#include "testing/clusterfake/cluster.h"
#include "testing/error_matchers.h"
#include "testing/eventually.h"
#include "testing/httpfake/fake_server.h"
#include "testing/log_capture.h"
#include "testing/pg/temp_database.h"
#include "testing/unit_env.h"
#include "usage/internal/collector/prometheus_scalar.h"

namespace usageunit {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kPartner = "6f1c2b9e-3d4a-4e5f-8a7b-1c2d3e4f5a6b";
// Stored with upper-case letters: sent as stored in the items, lower-case in the URL.
constexpr const char* kInfraID = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
constexpr const char* kTenantA = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr const char* kTenantB = "bbbbbbbb-0000-4000-8000-000000000002";
constexpr const char* kDomain = "d-tenants";

// A registration with two metered tenants (and one without a cluster project) on a fake
// cluster, reporting to a fake management service; every wait runs on the fake clock.
class UsageRunTest : public tmtest::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_FALSE(db().Exec(
        "INSERT INTO registrations (uuid, registered_name, datacenter_url, registration_type, "
        "status) VALUES ('11111111-1111-1111-1111-111111111111', 'r', 'https://r', 'primary', "
        "'registered')"));
    const std::string reg = db().QueryValue("SELECT min(id) FROM registrations").value();
    // Created one after the other: B is the newest, C has no cluster project yet.
    for (auto [uuid, project] : {std::pair{kTenantA, "'p-a'"}, std::pair{kTenantB, "'p-b'"},
                                 std::pair{"cccccccc-0000-4000-8000-000000000003", "NULL"}}) {
      ASSERT_FALSE(db().Exec(std::string("INSERT INTO tenants (uuid, name, registration_id, kind, "
                                         "status, kpx_project_id, created_at) VALUES ('") +
                             uuid + "', 't', " + reg + ", 'customer', 'provisioned', " + project +
                             ", clock_timestamp())"));
    }

    // The tenants' projects and the appliances' one (the run logs in to it), in the
    // connector's domain, where the cluster user holds the role the bootstrap gives it:
    // inherited to the domain's projects, as a project-scoped login requires.
    clusterfake::KeystoneResources& identity = cluster.identity();
    identity.Add("domains", {{"id", kDomain}, {"name", "tenants"}});
    for (const char* p : {"p-a", "p-b", "p-va"}) {
      identity.Add("projects", {{"id", p}, {"name", p}, {"domain_id", kDomain}});
    }
    identity.Assign({.target = "domains",
                     .target_id = kDomain,
                     .actor = "users",
                     .actor_id = clusterfake::Keystone::User().id,
                     .role_id = identity.Add("roles", {{"name", "admin"}}),
                     .inherited = true});

    clusterfake::ClusterConfig cc = cluster.Config();
    config::ZarnVeltClusterConfig& c = env->cfg.zarn_velt_cluster;
    c.address = cc.address;
    c.username = cc.username;
    c.password = core::Secret(cc.password);
    c.domain_id = cc.domain_id;
    c.domain_name = cc.domain_name;
    c.project_name = "not-used";
    c.prometheus_address = cc.prometheus_address + "/";
    c.webcp_address = cc.webcp_address;
    auto hub = rootunit::setupZarnVelt(ctx, *env, httpcl::NewMetrics(), hcb);
    ASSERT_OK(hub);
    close_hub = hub->close;

    dom = std::make_shared<Domain>();
    dom->env = env;
    // The fixture owns the store; the domain only borrows it.
    dom->db = std::shared_ptr<database::Database>(&Database(), [](database::Database*) {});
    dom->zv_hub = hub->hub;
    dom->hcb = hcb;
    dom->infra_info.id = std::stoll(reg);
    dom->infra_info.rmx_infra_id = kInfraID;
    dom->infra_info.datacenter_url = cloud.Url();
    dom->infra_info.client_id = "zvc-1";
    dom->infra_info.client_secret = core::Secret("zvc-secret-1");
    dom->infra_info.partner_id = kPartner;
    dom->infra_info.domain_id = kDomain;
    dom->infra_info.va_project_id = "p-va";
    dom->infra_info.type = logic::RegistrationType::kPrimary;
    accounts.AddClient("zvc-1", "zvc-secret-1");
    zvms.AddRegistration(strx::ToLower(kInfraID));
  }
  void TearDown() override {
    if (close_hub) close_hub();
    PgTest::TearDown();
  }

  // Everything the run measures, each value chosen so that a fault shows in the body.
  void Populate() {
    clusterfake::Nova& nova = cluster.nova();
    nova.SetPageSize(2);  // the servers come in three pages
    auto server = [&](const std::string& project, const std::string& status, json flavor,
                      json tags) {
      std::string id = nova.AddServer("vm", status);
      nova.SetServerField(id, "tenant_id", project);
      nova.SetServerField(id, "flavor", std::move(flavor));
      nova.SetServerField(id, "tags", std::move(tags));
      return id;
    };
    server("p-a", "ACTIVE",
           {{"vcpus", 4},
            {"ram", 8192},
            {"original_name", "m1-gpu-tier-2"},
            {"extra_specs", {{"pci_passthrough:alias", "a100:4"}}}},
           {"microsoft_licensed"});
    server("p-a", "SHUTOFF", {{"vcpus", 2}, {"ram", 2048}, {"original_name", "s-gpu-tier-1"}},
           json::array());
    server("p-a", "SHELVED_OFFLOADED", {{"vcpus", 64}, {"ram", 65536}}, json::array());
    server("p-a", "DELETED", {{"vcpus", 64}, {"ram", 65536}}, json::array());
    negative_gpu_vm = server("p-a", "ERROR",
                             {{"vcpus", 1},
                              {"ram", 512},
                              {"original_name", "x-gpu-tier-3"},
                              {"extra_specs", {{"pci_passthrough:alias", "t4:-2"}}}},
                             json::array());
    server("p-a", "ACTIVE", {{"vcpus", 8}, {"ram", 16384}, {"original_name", "big-GPU-TIER-1"}},
           {"microsoft_licensed", "other"});
    server("p-b", "ACTIVE", {{"vcpus", 2}, {"ram", 1024}}, json::array());
    server("p-b", "ACTIVE", {{"vcpus", 2}, {"ram", 1024}}, json::array());
    nova.AddHypervisor(
        {{"id", "5b6c7d8e-0000-4000-8000-000000000001"},
         {"hypervisor_hostname", "h1"},
         {"cpu_info", {{"topology", {{"sockets", 2}, {"cores", 16}, {"threads", 2}}}}}});
    nova.AddHypervisor(
        {{"id", "5b6c7d8e-0000-4000-8000-000000000002"},
         {"hypervisor_hostname", "h2"},
         {"cpu_info", {{"topology", {{"sockets", 1}, {"cores", 8}, {"threads", 1}}}}}});

    cluster.cinder().SetPageSize(1);
    cluster.cinder().AddVolume({{"size", 10}, {"os-vol-tenant-attr:tenant_id", "p-a"}});
    cluster.cinder().AddVolume({{"size", 5}, {"os-vol-tenant-attr:tenant_id", "p-a"}});
    cluster.cinder().AddVolume({{"size", 100}, {"os-vol-tenant-attr:tenant_id", "p-other"}});

    clusterfake::Neutron& neutron = cluster.neutron();
    neutron.SetPageSize(2);
    for (int i = 0; i < 3; ++i) neutron.Add("floatingips", {{"tenant_id", "p-a"}});
    neutron.Add("floatingips", {{"tenant_id", "p-other"}});
    neutron.Add("ipsec-site-connections", {{"tenant_id", "p-a"}});

    // Object storage of both projects; A stores 1234 bytes in two buckets' organisations.
    for (const char* p : {"p-a", "p-b"}) {
      ASSERT_OK(dom->zv_hub->WebCP().Domains().Domain(kDomain).Project(p).S3().Post(ctx));
    }
    cluster.panel().resources().SetS3Usage(
        "p-a", {{"count", 2},
                {"data",
                 {{{"OrganizationId", "o1"}, {"SpaceStat", {{"SizeCurr", 1000}}}},
                  {{"OrganizationId", "o2"}, {"SpaceStat", {{"SizeCurr", 234}}}}}}});

    clusterfake::Prometheus& prom = cluster.prometheus();
    prom.SetVector(std::string(collector::kColdStorageQuery), {{{}, 5000}});
    prom.SetVector(std::string(collector::kHotStorageQuery), {{{}, 10.0 * (1ll << 40)}});
    prom.SetVector(std::string(collector::kUsableStorageQuery), {{{}, (1ll << 40) + 1.0}});
    prom.SetVector(std::string(collector::kTotalClusterVMsQuery), {{{}, 41.5}});
  }

  // The PUT requests of usage reports that reached the service.
  std::vector<httpfake::Recorded> Puts() {
    return cloud.Requests("PUT", std::string("/api/zarn_velt/v1/registrations/") +
                                     strx::ToLower(kInfraID) + "/usages");
  }

  using ojson = nlohmann::ordered_json;
  static ojson Items(const char* tenant, std::vector<int64_t> values) {
    static const char* kTypes[] = {"zarn_velt_vcpus",
                                   "zarn_velt_vram",
                                   "zarn_velt_vms_created",
                                   "zarn_velt_windows_server_licenses",
                                   "zarn_velt_gpu",
                                   "zarn_velt_gpu_tier1",
                                   "zarn_velt_gpu_tier2",
                                   "zarn_velt_gpu_tier3",
                                   "zarn_velt_vpn_connections",
                                   "zarn_velt_ip_addresses",
                                   "zarn_velt_block_storage",
                                   "zarn_velt_object_s3_storage"};
    ojson out = ojson::array();
    for (size_t i = 0; i < values.size(); ++i) out.push_back(Item(tenant, kTypes[i], values[i]));
    return out;
  }
  static ojson Item(const char* tenant, const char* type, int64_t value) {
    return {{"tenant_id", tenant},
            {"infra_id", kInfraID},
            {"usage_type", type},
            {"usage_value", value}};
  }

  clocking::FakeClock clock;
  clusterfake::Cluster cluster;
  httpfake::Server cloud;
  cloudfake::Zvms zvms{cloud};
  cloudfake::BackupAccountServer accounts{cloud};
  tmtest::LogCapture logs;
  core::Context ctx = logcore::WithLogger(core::Context::Background(), logs.logger());
  std::shared_ptr<tmtest::UnitEnv> env = std::make_shared<tmtest::UnitEnv>();
  httpcx::ClientBuilder hcb =
      zvchttp::NewClientBuilder(zvchttp::TestingSwitches{}, "tethermill/1.44.0+924", &clock);
  sdi::CloseFunc close_hub;
  std::shared_ptr<Domain> dom;
  std::string negative_gpu_vm;
};

TEST_F(UsageRunTest, SendsTheExactReportOfWhatTheClusterHolds) {
  Populate();
  ASSERT_OK(collectAndReportUsage(ctx, *dom));

  std::vector<std::string> reports = zvms.UsageReports();
  ASSERT_EQ(reports.size(), 1u);
  // The tenants' blocks come in the order their measurement finished; the expected body takes
  // the order received, everything else is fixed.
  json got = json::parse(reports[0]);
  ASSERT_EQ(got["items"].size(), 6u + 2 * 12u);
  const bool a_first = got["items"][6]["tenant_id"] == kTenantA;
  ojson a =
      Items(kTenantA, {15, int64_t{27136} << 20, 4, 12, 6, 1, 4, 1, 1, 3, int64_t{15} << 30, 1234});
  ojson b = Items(kTenantB, {4, int64_t{2048} << 20, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  ojson items = {
      Item(kPartner, "zarn_velt_sockets_partner", 3),
      Item(kPartner, "zarn_velt_cpu_cores_partner", 40),
      // The cold capacity less the tenants' object storage.
      Item(kPartner, "zarn_velt_object_s3_storage_partner", 5000 - 1234),
      Item(kPartner, "zarn_velt_block_storage_partner", (int64_t{10} << 40) - (int64_t{15} << 30)),
      Item(kPartner, "zarn_velt_usable_cluster_storage_partner", 2),
      // 41.5 reads 42; the tenants' six VMs are not the partner's.
      Item(kPartner, "zarn_velt_vms_created_partner", 42 - 6),
  };
  for (const ojson& block : a_first ? std::vector{a, b} : std::vector{b, a}) {
    for (const ojson& item : block) items.push_back(item);
  }
  // Compared as the text that was sent: key order and number forms included.
  nlohmann::ordered_json want = {{"items", std::move(items)}};
  // The JSON client writes its bodies indented with tabs.
  EXPECT_EQ(reports[0], want.dump(1, '\t'));
  if (HasFailure()) {
    std::istringstream lines(logs.Text());
    for (std::string line; std::getline(lines, line);) {
      if (line.find("\"warn\"") != std::string::npos) ADD_FAILURE() << line;
    }
  }

  // The body went compressed; the token request did not.
  auto puts = Puts();
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].headers.Get("Content-Encoding"), "gzip");
  EXPECT_NE(puts[0].body, reports[0]);
  auto tokens = cloud.Requests("POST", "/qh/idp/token");
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].headers.Get("Content-Encoding"), "");
  EXPECT_NE(tokens[0].body.find("grant_type=client_credentials"), std::string::npos);
  EXPECT_EQ(puts[0].headers.Get("Authorization"), "Bearer " + accounts.Issued().at(0));

  // The odd values were logged, never silently turned into 0.
  auto gpu = logs.Find("negative GPU count in pci_passthrough:alias, treating as 0");
  ASSERT_TRUE(gpu);
  EXPECT_EQ(tmtest::LogCapture::FieldJSON(*gpu, "server-id"), "\"" + negative_gpu_vm + "\"");
  auto done = logs.Find("usage collected and reported");
  ASSERT_TRUE(done);
  EXPECT_EQ(tmtest::LogCapture::FieldJSON(*done, "total-vms"), "6");
  // The run worked inside a login scoped to the appliance project.
  EXPECT_EQ(cluster.LoginScopes().back(), R"({"project":{"id":"p-va"}})");
}

// A measurement that fails for one tenant leaves that tenant out, logged with the tenant, the
// VM and the reason, and the other tenants are reported; nothing is invented for it. Its VMs
// stay its own: when they could not even be counted, a primary registration (whose partner
// share would bill them) sends nothing, while a secondary one (no share) leaves the tenant out.
TEST_F(UsageRunTest, OneTenantsFailedMeasurementLeavesOnlyThatTenantOut) {
  Populate();
  const std::string servers = std::string(clusterfake::Nova::kPath) + "/servers/detail";
  const ojson a =
      Items(kTenantA, {15, int64_t{27136} << 20, 4, 12, 6, 1, 4, 1, 1, 3, int64_t{15} << 30, 1234});
  struct Case {
    const char* name;
    std::function<void()> spoil;
    logic::RegistrationType type;
    std::function<ojson()> partner;  // none: no report
    std::string servers_error;       // the collector's warning for B's servers
  };
  std::string negative_vm;
  const Case cases[] = {
      {"servers not listed, secondary",
       [&] { cluster.nova().FailOnce("GET", servers, "tenant_id=p-b", 403); },
       logic::RegistrationType::kSecondary,
       [] {
         ojson items = ojson::array();
         for (const char* type :
              {"zarn_velt_sockets_partner", "zarn_velt_cpu_cores_partner",
               "zarn_velt_object_s3_storage_partner", "zarn_velt_block_storage_partner",
               "zarn_velt_usable_cluster_storage_partner", "zarn_velt_vms_created_partner"}) {
           items.push_back(Item(kPartner, type, 0));
         }
         return items;
       },
       "failed to get servers: "},
      {"servers not listed, primary",
       [&] { cluster.nova().FailOnce("GET", servers, "tenant_id=p-b", 403); },
       logic::RegistrationType::kPrimary, nullptr, "failed to get servers: "},
      {"a VM with a negative flavor, primary",
       [&] {
         negative_vm = cluster.nova().AddServer("vm", "ACTIVE");
         cluster.nova().SetServerField(negative_vm, "tenant_id", "p-b");
         cluster.nova().SetServerField(negative_vm, "flavor", {{"vcpus", -4}, {"ram", 512}});
       },
       logic::RegistrationType::kPrimary,
       [] {
         return ojson{
             Item(kPartner, "zarn_velt_sockets_partner", 3),
             Item(kPartner, "zarn_velt_cpu_cores_partner", 40),
             Item(kPartner, "zarn_velt_object_s3_storage_partner", 5000 - 1234),
             Item(kPartner, "zarn_velt_block_storage_partner",
                  (int64_t{10} << 40) - (int64_t{15} << 30)),
             Item(kPartner, "zarn_velt_usable_cluster_storage_partner", 2),
             // A's four VMs and B's three, the unmeasured one included, are not the partner's.
             Item(kPartner, "zarn_velt_vms_created_partner", 42 - 7),
         };
       },
       "failed to get servers: server \"*\" has a negative flavor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs.Clear();
    dom->infra_info.type = c.type;
    const size_t sent_before = zvms.UsageReports().size();
    c.spoil();
    core::Error err = collectAndReportUsage(ctx, *dom);

    auto warned = logs.Find("failed to list servers for project");
    ASSERT_TRUE(warned);
    EXPECT_EQ(tmtest::LogCapture::FieldJSON(*warned, "tenant-id"), json(kTenantB).dump());
    std::string want_error = c.servers_error;
    if (!negative_vm.empty()) want_error.replace(want_error.find('*'), 1, negative_vm);
    const json got_error =
        json::parse(tmtest::LogCapture::FieldJSON(*warned, "error").value_or("null"));
    ASSERT_TRUE(got_error.is_string());
    EXPECT_NE(got_error.get<std::string>().find(want_error), std::string::npos) << got_error;
    if (!c.partner) {
      EXPECT_THAT(err, tmtest::ErrorHasText("no usage report sent: usage measurements failed: "
                                            "project p-b servers"));
      EXPECT_EQ(zvms.UsageReports().size(), sent_before);
      continue;
    }
    ASSERT_OK(err);
    std::vector<std::string> reports = zvms.UsageReports();
    ASSERT_EQ(reports.size(), sent_before + 1);
    ojson items = c.partner();
    for (const ojson& item : a) items.push_back(item);
    EXPECT_EQ(reports.back(), (ojson{{"items", std::move(items)}}).dump(1, '\t'));
    auto left = logs.Find("tenant left out of the usage report: a measurement failed");
    ASSERT_TRUE(left);
    EXPECT_EQ(left->level, logcore::Level::kWarn);
    EXPECT_EQ(tmtest::LogCapture::FieldJSON(*left, "tenant-id"), json(kTenantB).dump());
    EXPECT_EQ(tmtest::LogCapture::FieldJSON(*left, "project-id"), json("p-b").dump());
    EXPECT_EQ(tmtest::LogCapture::FieldJSON(*left, "failed"), json("servers").dump());
  }
}

// A failed measurement is never billed as 0 (nor a tenant's VMs as the partner's): the run sends
// no report, says which measurements failed, and is counted; the next run measures again.
TEST_F(UsageRunTest, AFailedMeasurementSendsNoReport) {
  Populate();
  // Project B's servers cannot be listed, the cold query answers a negative size, and so does
  // one of project A's buckets.
  cluster.nova().FailOnce("GET", std::string(clusterfake::Nova::kPath) + "/servers/detail",
                          "tenant_id=p-b", 403);
  cluster.prometheus().SetVector(std::string(collector::kColdStorageQuery), {{{}, -5}});
  const json s3_a = {{"count", 2},
                     {"data",
                      {{{"OrganizationId", "o1"}, {"SpaceStat", {{"SizeCurr", 1000}}}},
                       {{"OrganizationId", "o2"}, {"SpaceStat", {{"SizeCurr", 234}}}}}}};
  json negative = s3_a;
  negative["data"][1]["SpaceStat"]["SizeCurr"] = -234;
  cluster.panel().resources().SetS3Usage("p-a", negative);
  auto skipped = NewSkippedReports();
  dom->skipped_reports = skipped;

  core::Error err = collectAndReportUsage(ctx, *dom);
  EXPECT_THAT(err, tmtest::ErrorHasText(
                       "no usage report sent: usage measurements failed: cluster cold storage, "));
  EXPECT_THAT(err, tmtest::ErrorHasText("project p-b servers"));
  EXPECT_THAT(err, tmtest::ErrorHasText("project p-a S3 usage"));
  EXPECT_TRUE(zvms.UsageReports().empty());
  EXPECT_TRUE(Puts().empty());
  EXPECT_EQ(skipped->Value("measurement_failed"), 1u);
  EXPECT_TRUE(logs.Find("failed to list servers for project"));
  EXPECT_TRUE(logs.Find("server metrics are nil"));
  auto cold = logs.Find("failed to query cold storage");
  ASSERT_TRUE(cold);
  EXPECT_EQ(tmtest::LogCapture::FieldJSON(*cold, "error"), "\"cold storage bytes negative: -5\"");

  EXPECT_TRUE(logs.Find("failed to get S3 usage for project"));

  // Healed, the next run reports.
  cluster.prometheus().SetVector(std::string(collector::kColdStorageQuery), {{{}, 5000}});
  cluster.panel().resources().SetS3Usage("p-a", s3_a);
  ASSERT_OK(collectAndReportUsage(ctx, *dom));
  EXPECT_EQ(zvms.UsageReports().size(), 1u);
  EXPECT_EQ(skipped->Value("measurement_failed"), 1u);
}

// A project without object storage (on a cluster without S3, the panel answers 404 for its
// usage and its S3 state) stores nothing: the report goes, with 0 for it. A 404 for the usage
// of a project that has object storage is still a failed measurement.
TEST_F(UsageRunTest, AProjectWithoutObjectStorageStoresNothing) {
  Populate();
  ASSERT_OK(dom->zv_hub->WebCP().Domains().Domain(kDomain).Project("p-b").S3().Delete(ctx));
  ASSERT_OK(collectAndReportUsage(ctx, *dom));
  std::vector<std::string> reports = zvms.UsageReports();
  ASSERT_EQ(reports.size(), 1u);
  const json got = json::parse(reports[0]);
  std::map<std::string, int64_t> object_storage;
  for (const json& item : got["items"]) {
    if (item.value("usage_type", "") == "zarn_velt_object_s3_storage") {
      object_storage[item.value("tenant_id", "")] = item.value("usage_value", int64_t{-1});
    }
  }
  EXPECT_EQ(object_storage, (std::map<std::string, int64_t>{{kTenantA, 1234}, {kTenantB, 0}}));

  cluster.panel().Inject("GET",
                         std::string("/api/v2/domains/") + kDomain + "/projects/p-a/s3/usage",
                         {httpfake::Reply::Status(404)});
  EXPECT_THAT(collectAndReportUsage(ctx, *dom), tmtest::ErrorHasText("project p-a S3 usage"));
  EXPECT_EQ(zvms.UsageReports().size(), 1u);
}

TEST_F(UsageRunTest, EverySourceFailingSendsNoReportAndTheJobGoesOn) {
  // Nothing of the cluster answers: every list is refused, every query is bad.
  for (const char* path : {"/servers/detail", "/os-hypervisors/detail"}) {
    for (int i = 0; i < 4; ++i) {
      cluster.nova().FailOnce("GET", std::string(clusterfake::Nova::kPath) + path, "", 403);
    }
  }
  for (const char* c : {"floatingips", "vpn/ipsec-site-connections"}) {
    cluster.neutron().Inject("GET", c,
                             std::vector<httpfake::Reply>(4, httpfake::Reply::Status(403)));
  }
  for (auto q : {collector::kColdStorageQuery, collector::kHotStorageQuery,
                 collector::kUsableStorageQuery, collector::kTotalClusterVMsQuery}) {
    cluster.prometheus().SetError(std::string(q), "bad_data", "no such metric");
  }
  cluster.cinder().AddVolume({{"size", 1}, {"os-vol-tenant-attr:tenant_id", "p-a"}});
  cluster.keystone().Inject("GET", cluster.cinder().Path() + "/volumes/detail",
                            std::vector<httpfake::Reply>(4, httpfake::Reply::Status(403)));
  // The panel refuses the projects' S3 usage too.
  for (const char* project : {"p-a", "p-b"}) {
    cluster.panel().Inject(
        "GET", std::string("/api/v2/domains/") + kDomain + "/projects/" + project + "/s3/usage",
        std::vector<httpfake::Reply>(4, httpfake::Reply::Status(403)));
  }
  // The job on the real clock with a short interval: the second run follows the first.
  env->cfg.usage_collection_interval = 50ms;
  dom->hcb = zvchttp::NewClientBuilder(zvchttp::TestingSwitches{}, "tethermill/1.44.0+924",
                                       clocking::Real());
  auto skipped = NewSkippedReports();
  dom->skipped_reports = skipped;
  auto created = NewFactory(*dom).New(ctx);
  ASSERT_OK(created);
  core::WithCancelResult jctx = core::WithCancel(ctx);
  core::Error job_err;
  std::thread runner([&] { job_err = created->job(jctx.ctx); });
  // The first run comes at once, the second one interval after it ended; neither reports.
  const bool twice =
      tmtest::Eventually([&] { return skipped->Value("measurement_failed") >= 2; }, 60s);
  jctx.cancel();
  runner.join();
  ASSERT_TRUE(twice) << logs.Text();
  EXPECT_TRUE(core::Is(job_err, core::kCanceled)) << job_err.text();
  EXPECT_TRUE(zvms.UsageReports().empty());
  EXPECT_TRUE(Puts().empty());
  auto failed = logs.Find("usage collection job failed");
  ASSERT_TRUE(failed);
  EXPECT_NE(tmtest::LogCapture::FieldJSON(*failed, "error")
                .value_or("")
                .find("no usage report sent: usage measurements failed: cluster sockets, "),
            std::string::npos);
  for (const char* msg :
       {"failed to get hypervisor details", "failed to query cold storage",
        "failed to query total hot storage", "failed to query usable cluster storage",
        "failed to query total cluster VMs", "failed to list servers for project",
        "failed to get S3 usage for project", "failed to list floating IPs for project",
        "failed to list VPN connections for project", "server metrics are nil"}) {
    EXPECT_TRUE(logs.Find(msg)) << msg;
  }
  auto interval = logs.Find("usage collection interval configured");
  ASSERT_TRUE(interval);
  EXPECT_EQ(tmtest::LogCapture::FieldJSON(*interval, "interval"), "\"50ms\"");
}

TEST_F(UsageRunTest, RunFailuresAreTheRunsErrors) {
  Populate();  // every measurement succeeds: the report is what fails
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* want;
  };
  std::vector<Case> cases = {
      {"infra id is no UUID", [&] { dom->infra_info.rmx_infra_id = "not-a-uuid"; },
       R"(failed to report usage: invalid infra_id "not-a-uuid": )"},
      {"scope cannot be opened",
       [&] {
         cluster.keystone().Inject("POST", "/v3/auth/tokens", {httpfake::Reply::Status(401)});
       },
       ""},
      {"registration unknown to the service", [&] { dom->infra_info.rmx_infra_id = kTenantA; },
       "failed to report usage: failed to report usage snapshot bulk: failed to update tenants "
       "usages: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dom->infra_info.rmx_infra_id = kInfraID;
    c.arrange();
    core::Error err = collectAndReportUsage(ctx, *dom);
    ASSERT_THAT(err, tmtest::ErrorTextIs(::testing::StartsWith(c.want)));
  }
  EXPECT_TRUE(zvms.UsageReports().empty());
  EXPECT_EQ(logs.Text().find("zvc-secret-1"), std::string::npos) << "a secret in the logs";
}

}  // namespace
}  // namespace usageunit
