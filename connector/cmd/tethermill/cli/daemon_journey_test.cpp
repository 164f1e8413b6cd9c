// The operator's journey with the daemon as a process, from an unregistered daemon to a deleted
// registration: registering over the control socket and approving at the cloud, single sign-on,
// a tenant provisioned, metered and deprovisioned by the cloud's task manager, the registration
// deleted; and what an operator meets on the way when something is refused or cancelled.
// Everything is checked where an operator would look: the socket's answers, the database rows,
// what the cloud and the cluster received and hold, and the daemon's log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "connector/internal/unit/ctrlapiunit/controller/code_flow.h"
#include "testing/cloudfake/backup_account_server.h"
#include "testing/clusterfake/inventory.h"
#include "testing/daemonenv/completion_outcome.h"
#include "testing/daemonenv/control_call.h"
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
using clusterfake::Inventory;
using daemonenv::Cloud;
using nlohmann::json;

const std::string kJourneyRegistrations = "/api/zarn-velt-connector/v1/registrations";

// How long one tenant task may take on a loaded machine: a provisioning boots an appliance.
constexpr auto kJourneyTaskTime = 180s;
// How long the daemon may take to react to a change on a loaded machine.
constexpr auto kJourneyWait = 90s;

// What differs between two runs of the journey: every name and value an operator or the cloud
// chooses.
struct JourneyValues {
  std::string label;
  std::string registration_name;
  std::string self_service_panel_url;
  std::string tenant_uuid;
  std::string tenant_name;
  int64_t vcpus;
  int64_t vram_gib;
  int64_t first_task_id;
};

void PrintTo(const JourneyValues& v, std::ostream* os) { *os << v.label; }

// The error record of a control-API error body ({"error": {...}}), or null.
json JourneyErrorOf(const std::string& body) {
  const json b = json::parse(body, nullptr, false);
  if (!b.is_object() || !b.contains("error") || !b["error"].is_object()) return nullptr;
  return b["error"];
}

class DaemonJourneyBase : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tmtest::PgAvailable()) GTEST_SKIP() << "TETHERMILL_TEST_PG is not set";
    // Usage is measured every two seconds, so that a tenant's first report comes soon.
    auto env =
        daemonenv::DaemonEnv::Create({.binary = TM_BINARY_PATH, .usage_collection_interval = "2s"});
    ASSERT_OK(env);
    env_ = std::move(*env);
  }

  void TearDown() override {
    if (HasFailure() && env_) std::cerr << "daemon output:\n" << env_->Logs();
  }

  httpfake::RawResponse Call(const std::string& method, const std::string& target,
                             const std::string& body = {}) {
    return daemonenv::ControlCall(env_->socket_path(), method, target, body, 60s);
  }

  // The listing of the socket, as items.
  json List(const std::string& query = "") {
    auto res = Call("GET", kJourneyRegistrations + query);
    EXPECT_EQ(res.status, 200) << res.body;
    json list = json::parse(res.body, nullptr, false);
    return list.is_array() ? list : json::array();
  }

  std::string Query(const std::string& sql) {
    auto v = env_->db().QueryValue(sql);
    return v.ok() ? *v : "query failed: " + v.error().text();
  }

  // Hands a task to the environment's task manager; it beats every second.
  void Enqueue(int64_t id, const std::string& type, const json& argument) {
    daemonenv::EnqueueTask(env_->cloud.tasks, id, type, argument);
  }

  // The outcome of task `id`'s one completion ("no completion" when none came in time).
  std::string OutcomeOf(int64_t id) {
    return daemonenv::TaskOutcome(env_->cloud.tasks, id, kJourneyTaskTime);
  }

  std::unique_ptr<daemonenv::DaemonEnv> env_;
};

class DaemonJourneyTest : public DaemonJourneyBase,
                          public ::testing::WithParamInterface<JourneyValues> {};

TEST_P(DaemonJourneyTest, FromRegistrationThroughATenantsLifeToDeletion) {
  const JourneyValues& v = GetParam();
  const uuidx::UUID tenant = *uuidx::UUID::Parse(v.tenant_uuid);
  const std::string dc_url = env_->cloud.Url();
  // The cloud's account server answers the device flow and the client-credentials grant of
  // the client the management service hands out for the first registration.
  cloudfake::BackupAccountServer accounts(env_->cloud.server);
  accounts.AddClient(controller::kRegistrationClientID, "");
  accounts.AddClient("zvc-1", "zvc-secret-1");
  accounts.SetDeviceTiming(1, 600);

  // 1. A daemon without registrations, then a registration as an operator's curl sends it.
  ASSERT_OK(env_->Start());
  EXPECT_EQ(Call("GET", kJourneyRegistrations).body, "[]");
  EXPECT_EQ(env_->cloud.tasks.Polls(), 0);
  const json request = {{"datacenter_url", dc_url}, {"registration_name", v.registration_name}};
  auto created = Call("POST", kJourneyRegistrations, request.dump());
  ASSERT_EQ(created.status, 201) << created.body;
  const json answer = json::parse(created.body, nullptr, false);
  ASSERT_TRUE(answer.is_object()) << created.body;
  const std::string id = answer.value("id", "");
  const std::string device_code = answer.value("device_code", "");
  ASSERT_EQ(accounts.DeviceCodes(), std::vector<std::string>{device_code});
  EXPECT_EQ(answer.value("registration_type", ""), "primary");
  EXPECT_EQ(answer.value("expires_in", 0), 600);
  EXPECT_THAT(answer.value("verification_uri_complete", ""),
              ::testing::StartsWith(dc_url + "/u#/zarn-velt/consent-page?cluster-name="));
  EXPECT_THAT(answer.value("verification_uri_complete", ""),
              ::testing::EndsWith("&user-code=" + answer.value("user_code", "?")));
  // The device code is the operator's to keep: the daemon's log never shows it.
  EXPECT_EQ(env_->Logs().find(device_code), std::string::npos);
  // The line may be written just after the answer went out.
  EXPECT_TRUE(tmtest::Eventually(
      [&] { return env_->LogLines("registration has been started").size() == 1u; }, kJourneyWait));
  json listed = List();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].value("id", ""), id);
  EXPECT_EQ(listed[0].value("registration_name", ""), v.registration_name);
  EXPECT_EQ(listed[0].value("datacenter_url", ""), dc_url);
  EXPECT_EQ(listed[0].value("status", ""), "pending");

  // 2. The operator approves at the cloud; the code flow registers the cluster with the
  // management service and the registration waits for single sign-on.
  accounts.Approve(device_code);
  ASSERT_TRUE(tmtest::Eventually(
      [&] {
        json l = List("?status=registered_no_sso");
        return l.size() == 1 && l[0].value("id", "") == id;
      },
      kJourneyWait))
      << List().dump();
  const auto registered = env_->cloud.zvms.Registrations();
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0].cluster_name, v.registration_name);
  EXPECT_EQ(registered[0].registration_type, "primary");
  const std::string rmx_id = env_->cloud.zvms.RegistrationIDs().at(0);
  listed = List();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].value("tenant_id", ""), cloudfake::Zvms::kPartnerID);
  EXPECT_EQ(listed[0].value("partner_name", ""), cloudfake::Zvms::kPartnerName);
  EXPECT_TRUE(List("?status=pending").empty());
  const std::string row = "FROM registrations WHERE uuid = '" + id + "'";
  EXPECT_EQ(Query("SELECT concat_ws(' ', rmx_registration_uuid, client_id) " + row),
            rmx_id + " zvc-1");
  EXPECT_TRUE(tmtest::Eventually(
      [&] { return !env_->LogLines("code flow execution completed successfully").empty(); },
      kJourneyWait));

  // 3. The agent unit of the new registration starts by itself and polls its task manager.
  ASSERT_TRUE(tmtest::Eventually([&] { return env_->cloud.tasks.OpenPolls() > 0; }, kJourneyWait))
      << "the new registration's agent unit polls its task manager";

  // 4. Single sign-on: the management service's OIDC client backs two identity providers in
  // the connector's domain, and the row keeps the client with both providers' ids.
  auto patched = Call("PATCH", kJourneyRegistrations + "/" + id,
                      json{{"self_service_panel_url", v.self_service_panel_url}}.dump());
  ASSERT_EQ(patched.status, 204) << patched.body;
  listed = List();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].value("status", ""), "registered");
  EXPECT_EQ(listed[0].value("self_service_panel_url", ""), v.self_service_panel_url);
  const std::string domain_id = daemonenv::DaemonEnv::kConnectorDomainID;
  const std::string domain_name = daemonenv::DaemonEnv::kConnectorDomainName;
  std::map<std::string, json> idps;
  for (const json& idp : env_->cluster.panel().resources().IDPs(domain_id)) {
    idps[idp.value("name", "")] = idp;
  }
  const std::string global_name = "Korvane Global IdP - " + dc_url;
  ASSERT_EQ(idps.count(global_name), 1u) << ::testing::PrintToString(idps);
  ASSERT_EQ(idps.count("Korvane DC IdP"), 1u) << ::testing::PrintToString(idps);
  const json& global = idps[global_name];
  const json& dc = idps["Korvane DC IdP"];
  // Their issuers: the one the management service named, and the datacenter.
  EXPECT_THAT(global.dump(), ::testing::HasSubstr("\"https://idp.cloud.example/" + rmx_id + "\""));
  EXPECT_THAT(dc.dump(), ::testing::HasSubstr("\"" + dc_url + "\""));
  EXPECT_EQ(Query("SELECT concat_ws(' ', idp_id, dc_idp_id, oidc_client_id) " + row),
            global.value("id", "") + " " + dc.value("id", "") + " idp-" + rmx_id);
  // The login URL the cloud got names the connector's domain and the global provider.
  const auto idp_calls =
      env_->cloud.server.Requests("POST", "/api/zarn_velt/v1/registrations/" + rmx_id + "/idp");
  ASSERT_EQ(idp_calls.size(), 2u);
  EXPECT_EQ(json::parse(idp_calls[1].body, nullptr, false).value("formatted_sso_url", ""),
            v.self_service_panel_url + "/login/" + domain_name + "/" + global.value("id", ""));
  // The OIDC client's secret is stored encrypted and logged nowhere.
  EXPECT_EQ(Query("SELECT count(*) " + row + " AND oidc_client_secret::text LIKE '%idp-secret%'"),
            "0");
  EXPECT_EQ(env_->Logs().find("idp-secret"), std::string::npos);
  EXPECT_EQ(env_->Logs().find("zvc-secret-1"), std::string::npos);
  const Inventory before = Inventory::Of(env_->cluster);

  // 5. The task manager hands out the tenant's provisioning: the tenant gets its project,
  // groups, appliance and quotas on the cluster, and its row.
  const int64_t provision = v.first_task_id;
  Enqueue(provision, "zarn_velt_tenant_provision",
          daemonenv::ProvisionArgument(v.tenant_uuid, v.tenant_name, v.vcpus, v.vram_gib));
  ASSERT_EQ(OutcomeOf(provision), "ok");
  auto t = daemonenv::TenantRow(env_->store(), tenant);
  ASSERT_TRUE(t && t->kpx_project_id);
  EXPECT_EQ(t->status, database::TenantStatus::kProvisioned);
  const std::string project = *t->kpx_project_id;
  {
    const Inventory inv = Inventory::Of(env_->cluster);
    const auto projects = inv.Where("keystone/projects", "id", project);
    ASSERT_EQ(projects.size(), 1u);
    EXPECT_THAT(projects[0].dump(), ::testing::HasSubstr(v.tenant_uuid));
    for (const std::string& g : {t->group_id, t->reader_group_id, t->support_operator_group_id}) {
      EXPECT_EQ(inv.Where("keystone/groups", "id", g).size(), 1u) << g;
    }
    EXPECT_EQ(inv.Where("keystone/users", "name", t->kpx_va_user_name.value_or("")).size(), 1u);
    EXPECT_EQ(inv.Where("nova/servers", "name", "zv-va-" + v.tenant_uuid).size(), 1u);
  }
  EXPECT_EQ(env_->cluster.nova().QuotaLimit(project, "cores"), v.vcpus);
  EXPECT_EQ(env_->cluster.nova().QuotaLimit(project, "ram"), v.vram_gib * 1024);
  EXPECT_EQ(Query("SELECT count(*) FROM tenants t JOIN registrations r ON "
                  "t.registration_id = r.id WHERE r.uuid = '" +
                  id + "' AND t.uuid = '" + v.tenant_uuid + "'"),
            "1");
  EXPECT_EQ(env_->Logs().find(Cloud::kRegistrationToken), std::string::npos);

  // 6. The tenant's usage reaches the cloud under the registration's cloud id.
  const std::string usages = "/api/zarn_velt/v1/registrations/" + rmx_id + "/usages";
  ASSERT_TRUE(tmtest::Eventually(
      [&] {
        for (const std::string& report : env_->cloud.zvms.UsageReports()) {
          if (report.find("\"" + v.tenant_uuid + "\"") != std::string::npos) return true;
        }
        return false;
      },
      kJourneyWait))
      << "no usage report names the tenant; reports: "
      << ::testing::PrintToString(env_->cloud.zvms.UsageReports());
  EXPECT_FALSE(env_->cloud.server.Requests("PUT", usages).empty());
  EXPECT_TRUE(tmtest::Eventually(
      [&] { return !env_->LogLines("usage collected and reported").empty(); }, kJourneyWait));

  // 7. Deprovisioning removes the tenant: the cluster is as before it came, but for the image
  // cache the appliance build keeps for the next tenant.
  const int64_t deprovision = v.first_task_id + 1;
  Enqueue(deprovision, "zarn_velt_tenant_deprovision", {{"tenant", {{"uuid", v.tenant_uuid}}}});
  ASSERT_EQ(OutcomeOf(deprovision), "ok");
  EXPECT_EQ(env_->TenantStatus(tenant), "absent");
  const std::vector<std::string> left = clusterfake::Diff(before, Inventory::Of(env_->cluster));
  EXPECT_EQ(daemonenv::DiffKindCounts(left), (std::map<std::string, int>{{"+ glance/images", 1}}))
      << ::testing::PrintToString(left);

  // 8. Deleting the registration withdraws it from the management service, stops its work
  // and removes its row.
  auto deleted = Call("DELETE", kJourneyRegistrations + "/" + id);
  EXPECT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(Call("GET", kJourneyRegistrations).body, "[]");
  EXPECT_EQ(Query("SELECT count(*) FROM registrations"), "0");
  EXPECT_TRUE(env_->cloud.zvms.RegistrationIDs().empty());
  EXPECT_EQ(
      env_->cloud.server.Requests("DELETE", "/api/zarn_velt/v1/registrations/" + rmx_id).size(),
      1u);
  EXPECT_TRUE(tmtest::Eventually(
      [&] { return env_->LogLines("registration deleted").size() == 1u; }, kJourneyWait));
  ASSERT_TRUE(tmtest::Eventually([&] { return env_->cloud.tasks.OpenPolls() == 0; }, kJourneyWait))
      << "the agent unit let go of its poll";
  const int64_t polls = env_->cloud.tasks.Polls();
  const size_t reports = env_->cloud.zvms.UsageReports().size();
  // A running listener polls again within its 1 s back-off, a usage job reports every 2 s.
  EXPECT_FALSE(tmtest::Eventually([&] { return env_->cloud.tasks.Polls() > polls; }, 5s));
  EXPECT_EQ(env_->cloud.zvms.UsageReports().size(), reports);

  auto status = env_->Stop();
  ASSERT_OK(status);
  EXPECT_EQ(*status, (tmtest::ExitStatus{.code = 0}));
  EXPECT_EQ(env_->Logs().find("idp-secret"), std::string::npos);
  EXPECT_EQ(env_->Logs().find("zvc-secret-1"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    TwoOperators, DaemonJourneyTest,
    ::testing::Values(JourneyValues{.label = "LabWest",
                                    .registration_name = "Lab West",
                                    .self_service_panel_url = "https://ssp.west.example",
                                    .tenant_uuid = "3f6a1c2e-8b4d-4e7f-9a1b-2c3d4e5f6a7b",
                                    .tenant_name = "Customer West",
                                    .vcpus = 8,
                                    .vram_gib = 16,
                                    .first_task_id = 11},
                      JourneyValues{
                          .label = "EdgeNorth",
                          .registration_name = "Edge-North 2",
                          .self_service_panel_url = "https://portal.north.example:8443/ssp",
                          .tenant_uuid = "c4d5e6f7-0a1b-4c2d-8e3f-4a5b6c7d8e9f",
                          .tenant_name = "Nordic Freight",
                          .vcpus = 20,
                          .vram_gib = 48,
                          .first_task_id = 907}),
    [](const ::testing::TestParamInfo<JourneyValues>& info) { return info.param.label; });

// What an operator meets when a registered daemon refuses or stops something: a second
// registration for the datacenter, a status the listing does not know, and a provisioning the
// cloud cancels while it runs.
TEST_F(DaemonJourneyBase, RefusalsAndACancelledProvisioning) {
  const daemonenv::Registration reg = daemonenv::Registration::Numbered(1);
  ASSERT_OK(env_->AddRegistration(reg));
  env_->cloud.AgentsOnline(false);
  ASSERT_OK(env_->Start());
  ASSERT_TRUE(tmtest::Eventually([&] { return env_->cloud.tasks.OpenPolls() > 0; }, kJourneyWait));

  // A second registration for the same datacenter is refused, and nothing is added.
  const json again = {{"datacenter_url", env_->cloud.Url()}, {"registration_name", "Again"}};
  auto refused = Call("POST", kJourneyRegistrations, again.dump());
  EXPECT_EQ(refused.status, 500) << refused.body;
  const json err = JourneyErrorOf(refused.body);
  ASSERT_TRUE(err.is_object()) << refused.body;
  EXPECT_EQ(err.value("domain", ""), "ZarnVeltConnector");
  EXPECT_EQ(err.value("code", ""), "CreateRegistrationError");
  EXPECT_THAT(
      err.value("message", ""),
      ::testing::StartsWith("failed to create registration: failed to create registration"));
  json listed = List();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].value("id", ""), reg.uuid.String());
  EXPECT_EQ(Query("SELECT count(*) FROM registrations"), "1");

  // A status filter the listing does not know is a bad request that says what is wrong; a
  // known one filters.
  for (const std::string& bad :
       std::vector<std::string>{"bogus", "REGISTERED", "registered%20", ""}) {
    SCOPED_TRACE(bad);
    auto res = Call("GET", kJourneyRegistrations + "?status=" + bad);
    if (bad.empty()) {
      EXPECT_EQ(res.status, 200) << "an empty filter lists everything: " << res.body;
      continue;
    }
    EXPECT_EQ(res.status, 400) << res.body;
    const json e = JourneyErrorOf(res.body);
    ASSERT_TRUE(e.is_object()) << res.body;
    EXPECT_EQ(e.value("code", ""), "InvalidRequestParameters");
    EXPECT_THAT(e.value("message", ""), ::testing::HasSubstr("invalid registration status"));
  }
  EXPECT_EQ(List("?status=registered").size(), 1u);
  EXPECT_TRUE(List("?status=failed").empty());

  // The cloud cancels a provisioning that waits for its appliance's agent: the daemon undoes
  // what it built and completes the task "cancelled".
  const Inventory before = Inventory::Of(env_->cluster);
  const uuidx::UUID tenant = uuidx::UUID::NewV4();
  Enqueue(1, "zarn_velt_tenant_provision",
          daemonenv::ProvisionArgument(tenant.String(), "Cancelled Customer", 4, 8));
  ASSERT_TRUE(env_->daemon()->WaitForOutput(tmtest::Stream::kStdout,
                                            "\"msg\":\"waiting for VA agent registration in HJQ\"",
                                            kJourneyTaskTime));
  env_->cloud.tasks.AnswerHeartbeats(1, cloudfake::TaskManager::HeartbeatAnswer::kCancel);
  EXPECT_EQ(OutcomeOf(1), "cancelled");
  EXPECT_NE(env_->TenantStatus(tenant), "provisioned");
  const std::vector<std::string> left = clusterfake::Diff(before, Inventory::Of(env_->cluster));
  EXPECT_EQ(daemonenv::DiffKindCounts(left), (std::map<std::string, int>{{"+ glance/images", 1}}))
      << ::testing::PrintToString(left);

  auto status = env_->Stop();
  ASSERT_OK(status);
  EXPECT_EQ(*status, (tmtest::ExitStatus{.code = 0}));
}

}  // namespace
}  // namespace cli
