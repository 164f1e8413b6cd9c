// The daemon against a real OpenStack cloud, named by the usual environment (OS_AUTH_URL,
// OS_USERNAME, ...; skipped without it, and without TETHERMILL_TEST_PG): the suite prepares
// what a cluster holds before the connector comes, registers the cluster over the control
// socket (the bootstrap makes the connector's domain and roles), provisions a tenant through a
// task while the daemon is killed at several changes and started again (the fake task manager
// gives the task out again on its own), provisions it again, deprovisions it, and compares the
// cloud's inventory before and after: nothing left, nothing made twice, nothing touched that
// the daemon did not make. The administration panel, Prometheus and the cloud side are the
// in-process fakes. Run with scripts/acceptance.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "acceptance/cloud_inventory.h"
#include "acceptance/openstack_admin.h"
#include "connector/internal/unit/ctrlapiunit/controller/code_flow.h"
#include "testing/cloudfake/backup_account_server.h"
#include "testing/clusterfake/hub_env.h"
#include "testing/daemonenv/cloud.h"
#include "testing/daemonenv/completion_outcome.h"
#include "testing/daemonenv/control_call.h"
#include "testing/daemonenv/daemon_env.h"
#include "testing/daemonenv/enqueue_task.h"
#include "testing/daemonenv/task_arguments.h"
#include "testing/pg/temp_database.h"
#include "testing/result_matchers.h"

namespace acceptance {
namespace {

using namespace std::chrono_literals;
using daemonenv::Cloud;
using nlohmann::json;

const std::string kRegistrations = "/api/zarn-velt-connector/v1/registrations";
const uuidx::UUID kTenant = *uuidx::UUID::Parse("5e0c7a52-9b1d-4f3e-8c6a-2d4b1f7e9a30");
// What the example configuration names and the bootstrap and a provisioning look up.
constexpr char kStoragePolicy[] = "zarn-velt-default";
constexpr char kVAFlavor[] = "va.medium";
constexpr char kVANetwork[] = "private";
constexpr char kInternetNetwork[] = "public";
// A task on a real cloud: an appliance VM is booted and an image uploaded.
constexpr auto kTaskTime = 600s;

// Waits for `cond`, asking every `every` (the cloud is a real one: not every millisecond).
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout,
               std::chrono::milliseconds every = 500ms) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(every);
  }
}

json ProvisionArgument() {
  return daemonenv::ProvisionArgument(kTenant.String(), "Acceptance customer");
}

// The VMs of the real compute service that may be appliances, for the cloud's agent manager:
// an appliance's agent registers once its VM is active.
std::vector<Cloud::VM> ActiveAppliances(const OpenStackAdmin& admin) {
  std::vector<Cloud::VM> out;
  const Reply r =
      admin.Get("compute", "/servers/detail?all_tenants=1&name=%5Ezv-va-&status=ACTIVE");
  if (!r.ok() || !r.body.is_object()) return out;
  for (const json& vm : r.body.value("servers", json::array())) {
    out.push_back({vm.value("id", ""), vm.value("name", ""), vm.value("status", "")});
  }
  return out;
}

// The first object of `member` in the answer to GET `path`, or null.
json First(const OpenStackAdmin& admin, const std::string& type, const std::string& path,
           const std::string& member) {
  Reply r = admin.Get(type, path);
  if (!r.ok() || !r.body.contains(member) || r.body[member].empty()) return nullptr;
  return r.body[member][0];
}

// Finds the object with `find`, or makes it with POST `body` on `path`; its id, or "" with a
// failure recorded.
std::string Ensure(const OpenStackAdmin& admin, const std::string& type, const std::string& find,
                   const std::string& path, const std::string& member, const json& body) {
  json found = First(admin, type, find, member);
  if (!found.is_null()) return found["id"].get<std::string>();
  Reply r = admin.Call("POST", type, path, body);
  if (!r.ok()) {
    ADD_FAILURE() << "POST " << type << " " << path << " " << body.dump() << ": " << r.status << " "
                  << r.error << r.raw;
    return "";
  }
  std::string one = member;
  if (one.back() == 's') one.pop_back();
  if (member == "volume_types") one = "volume_type";
  return r.body[one]["id"].get<std::string>();
}

// What a cluster holds before the connector comes: the roles the connector hands out, the
// administrator's admin role on its own domain, the internet network (external) and the
// appliances' network with their subnets, the appliances' flavor and the default storage
// policy's volume type. All found again when they are there already. The volume type's id.
std::string PrepareCluster(const OpenStackAdmin& admin, const std::string& user_domain_id) {
  std::string admin_role;
  for (const std::string& role : clusterfake::HubEnv::Roles()) {
    const std::string id = Ensure(admin, "identity", "/v3/roles?name=" + role, "/v3/roles", "roles",
                                  {{"role", {{"name", role}}}});
    if (role == "admin") admin_role = id;
  }
  Reply granted = admin.Call(
      "PUT", "identity",
      "/v3/domains/" + user_domain_id + "/users/" + admin.user_id() + "/roles/" + admin_role);
  EXPECT_TRUE(granted.ok()) << "domain admin role: " << granted.status << " " << granted.raw;

  struct Net {
    std::string name;
    bool external;
    std::string cidr;
  };
  for (const Net& n :
       {Net{kInternetNetwork, true, "203.0.113.0/24"}, Net{kVANetwork, false, "10.251.0.0/24"}}) {
    json body = {{"name", n.name}, {"shared", !n.external}};
    if (n.external) {
      body["router:external"] = true;
      body["provider:network_type"] = "flat";
      body["provider:physical_network"] = "physnet1";
    }
    const std::string net = Ensure(admin, "network", "/v2.0/networks?name=" + n.name,
                                   "/v2.0/networks", "networks", {{"network", body}});
    if (net.empty()) continue;
    Ensure(admin, "network", "/v2.0/subnets?network_id=" + net, "/v2.0/subnets", "subnets",
           {{"subnet",
             {{"name", n.name + "-subnet"},
              {"network_id", net},
              {"ip_version", 4},
              {"cidr", n.cidr},
              {"enable_dhcp", false}}}});
  }
  if (First(admin, "compute", "/flavors/detail?is_public=None", "flavors").is_null() || [&] {
        Reply r = admin.Get("compute", "/flavors/detail?is_public=None");
        for (const json& f : r.body.value("flavors", json::array())) {
          if (f.value("name", "") == kVAFlavor) return false;
        }
        return true;
      }()) {
    Reply r =
        admin.Call("POST", "compute", "/flavors",
                   {{"flavor", {{"name", kVAFlavor}, {"vcpus", 2}, {"ram", 4096}, {"disk", 10}}}});
    EXPECT_TRUE(r.ok()) << "flavor: " << r.status << " " << r.raw;
  }
  return Ensure(admin, "volumev3", "/types?name=" + std::string(kStoragePolicy), "/types",
                "volume_types", {{"volume_type", {{"name", kStoragePolicy}}}});
}

// A few counts of what a provisioning makes, cheap enough to read while it runs.
int64_t Footprint(const OpenStackAdmin& admin) {
  struct L {
    std::string type, path, member;
  };
  int64_t n = 0;
  for (const L& l :
       {L{"identity", "/v3/projects", "projects"}, L{"identity", "/v3/groups", "groups"},
        L{"identity", "/v3/users", "users"}, L{"network", "/v2.0/networks", "networks"},
        L{"network", "/v2.0/security-groups", "security_groups"},
        L{"network", "/v2.0/qos/policies", "policies"},
        L{"network", "/v2.0/rbac-policies", "rbac_policies"},
        L{"compute", "/servers?all_tenants=1", "servers"}, L{"image", "/v2/images", "images"}}) {
    Reply r = admin.Get(l.type, l.path);
    if (r.ok() && r.body.contains(l.member)) n += static_cast<int64_t>(r.body[l.member].size());
  }
  return n;
}

class OpenStackAcceptanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    auto cloud = CloudEnv::Read(&why);
    if (!cloud) GTEST_SKIP() << why;
    if (!tmtest::PgAvailable()) GTEST_SKIP() << "TETHERMILL_TEST_PG is not set";
    curl_global_init(CURL_GLOBAL_ALL);
    admin_ = OpenStackAdmin::Login(*cloud, &why);
    ASSERT_NE(admin_, nullptr) << why;
    // The daemon logs in with its user's domain; the environment may name it by name only.
    user_domain_id_ = cloud->user_domain_id;
    user_domain_name_ = cloud->user_domain_name;
    if (user_domain_id_.empty()) {
      json d = First(*admin_, "identity", "/v3/domains?name=" + cloud->user_domain_name, "domains");
      ASSERT_FALSE(d.is_null()) << "no domain " << cloud->user_domain_name;
      user_domain_id_ = d["id"].get<std::string>();
    } else if (user_domain_name_.empty()) {
      Reply d = admin_->Get("identity", "/v3/domains/" + user_domain_id_);
      ASSERT_TRUE(d.ok()) << d.raw;
      user_domain_name_ = d.body["domain"]["name"].get<std::string>();
    }
  }

  void TearDown() override {
    if (HasFailure() && env_) std::cerr << "daemon output:\n" << env_->Logs();
  }

  httpfake::RawResponse Call(const std::string& method, const std::string& target,
                             const std::string& body = {}) {
    return daemonenv::ControlCall(env_->socket_path(), method, target, body, 120s);
  }

  void Enqueue(int64_t id, const std::string& type, const json& argument) {
    daemonenv::EnqueueTask(dc_->tasks, id, type, argument);
  }

  // "ok", "error <domain>/<code>", or why there is none; any other than "ok" is shown with the
  // task's completions whole, for the error's message.
  std::string Outcome(int64_t id) {
    const std::string outcome = daemonenv::TaskOutcome(dc_->tasks, id, kTaskTime);
    if (outcome != "ok") {
      std::cout << "== task " << id << ": " << outcome << "\n"
                << ::testing::PrintToString(dc_->tasks.Task(id).completions) << "\n";
    }
    return outcome;
  }

  std::unique_ptr<OpenStackAdmin> admin_;
  std::string user_domain_id_;
  std::string user_domain_name_;
  // The cloud the cluster is registered with; its agent manager registers the agents of the
  // appliance VMs the real compute service runs.
  std::unique_ptr<Cloud> dc_;
  // Its account server's device and client-credentials grants (in place of the cloud's token
  // endpoint).
  std::unique_ptr<cloudfake::BackupAccountServer> accounts_;
  std::unique_ptr<daemonenv::DaemonEnv> env_;
};

TEST_F(OpenStackAcceptanceTest, RegistersProvisionsConvergesAndDeprovisionsLeavingNothing) {
  const std::string volume_type = PrepareCluster(*admin_, user_domain_id_);
  ASSERT_FALSE(volume_type.empty());
  ASSERT_FALSE(HasFailure());

  const cloudfake::TaskManager::Options tasks{.ack_timeout = 2s, .heartbeat_timeout = 3s};
  dc_ = std::make_unique<Cloud>([admin = admin_.get()] { return ActiveAppliances(*admin); }, tasks);
  accounts_ = std::make_unique<cloudfake::BackupAccountServer>(dc_->server);
  accounts_->AddClient(controller::kRegistrationClientID, "");
  // The client the management service hands out for the first registration.
  accounts_->AddClient("zvc-1", "zvc-secret-1");
  const CloudEnv& cloud = admin_->env();
  auto env = daemonenv::DaemonEnv::Create(
      {.binary = TM_BINARY_PATH,
       .tasks = tasks,
       .empty_cluster = true,
       .external_keystone = daemonenv::DaemonEnv::Options::ExternalKeystone{
           cloud.auth_url, cloud.username, cloud.password, user_domain_id_, user_domain_name_}});
  ASSERT_OK(env);
  env_ = std::move(*env);
  // The panel offers the storage policy the volume type stands for.
  env_->cluster.panel().resources().AddStoragePolicy(
      {{"id", volume_type}, {"name", kStoragePolicy}});

  const CloudInventory prepared = CloudInventory::Read(*admin_);
  ASSERT_TRUE(prepared.errors.empty()) << ::testing::PrintToString(prepared.errors);
  ASSERT_OK(env_->Start(180s));

  // Registration over the control socket; the bootstrap lays the connector's footprint down.
  const json request = {{"datacenter_url", dc_->Url()}, {"registration_name", "Acceptance"}};
  auto res = Call("POST", kRegistrations, request.dump());
  ASSERT_EQ(res.status, 201) << res.body;
  const json answer = json::parse(res.body, nullptr, false);
  ASSERT_TRUE(answer.is_object()) << res.body;
  const std::string id = answer.value("id", "");
  accounts_->Approve(answer.value("device_code", ""));
  const std::string status = "SELECT status FROM registrations WHERE uuid = '" + id + "'";
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto s = env_->db().QueryValue(status);
        return s.ok() && *s == "registered_no_sso";
      },
      120s));
  ASSERT_TRUE(WaitUntil([&] { return dc_->tasks.Polls() > 0; }, 120s));
  const CloudInventory before = CloudInventory::Read(*admin_);
  ASSERT_TRUE(before.errors.empty()) << ::testing::PrintToString(before.errors);
  const Comparison bootstrap = Compare(prepared, before);
  std::cout << "== what the registration's bootstrap made\n" << bootstrap.Report(prepared, before);
  EXPECT_TRUE(bootstrap.removed.empty());
  EXPECT_TRUE(bootstrap.duplicates.empty());

  // The first provisioning, the daemon killed (SIGKILL) at several of its changes, each time
  // started again; the task manager gives the task out again once its heartbeats stopped.
  const int64_t base = Footprint(*admin_);
  Enqueue(1, "zarn_velt_tenant_provision", ProvisionArgument());
  int kills = 0;
  for (int64_t step : {1, 3, 5, 7, 9}) {
    const bool reached = WaitUntil(
        [&] {
          return Footprint(*admin_) >= base + step || dc_->tasks.Task(1).state == "completed";
        },
        kTaskTime, 100ms);
    ASSERT_TRUE(reached) << "the provisioning made fewer than " << step << " resources";
    if (dc_->tasks.Task(1).state == "completed") break;
    ASSERT_OK(env_->Stop(SIGKILL));
    ++kills;
    std::cout << "== killed (SIGKILL) once " << step << " resources were made\n";
    ASSERT_OK(env_->Start(180s));
  }
  ASSERT_EQ(Outcome(1), "ok");
  EXPECT_GE(kills, 2) << "the provisioning ended before the daemon was killed twice";
  EXPECT_EQ(dc_->tasks.Task(1).completions.size(), 1u);
  const CloudInventory provisioned = CloudInventory::Read(*admin_);
  ASSERT_TRUE(provisioned.errors.empty()) << ::testing::PrintToString(provisioned.errors);
  const Comparison made = Compare(before, provisioned);
  std::cout << "== provisioned (after " << kills << " kills)\n" << made.Report(before, provisioned);
  EXPECT_TRUE(made.duplicates.empty()) << ::testing::PrintToString(made.duplicates);
  EXPECT_TRUE(made.removed.empty()) << ::testing::PrintToString(made.removed);
  EXPECT_TRUE(made.changed.empty()) << ::testing::PrintToString(made.changed);
  EXPECT_EQ(env_->TenantStatus(kTenant), "provisioned");

  // Provisioned again: it converges, nothing is made twice or changed.
  Enqueue(2, "zarn_velt_tenant_provision", ProvisionArgument());
  ASSERT_EQ(Outcome(2), "ok");
  const CloudInventory again = CloudInventory::Read(*admin_);
  const Comparison second = Compare(provisioned, again);
  std::cout << "== provisioned again\n" << second.Report(provisioned, again);
  EXPECT_TRUE(second.made.empty()) << ::testing::PrintToString(second.made);
  EXPECT_TRUE(second.removed.empty()) << ::testing::PrintToString(second.removed);
  EXPECT_TRUE(second.changed.empty()) << ::testing::PrintToString(second.changed);

  Enqueue(3, "zarn_velt_tenant_deprovision", {{"tenant", {{"uuid", kTenant.String()}}}});
  ASSERT_EQ(Outcome(3), "ok");
  const CloudInventory after = CloudInventory::Read(*admin_);
  ASSERT_TRUE(after.errors.empty()) << ::testing::PrintToString(after.errors);
  const Comparison left = Compare(before, after);
  // Kept by design: the appliance build's cache image, for the next provisioning, and the
  // "default" security group (with its rules) that the network service makes by itself in the
  // appliances' project, the connector's own, at the first appliance port there.
  auto va_project = env_->db().QueryValue("SELECT va_project_id FROM zv_config");
  ASSERT_OK(va_project);
  std::set<std::string> va_default_groups;
  for (const auto& [key, g] : after.items.at("neutron/security-groups")) {
    if (g.value("name", "") == "default" && g.value("project_id", "") == *va_project) {
      va_default_groups.insert(key);
    }
  }
  auto kept_by_design = [&](const std::string& line) {
    const std::string kind = line.substr(0, line.find(' '));
    const std::string key = line.substr(line.find(' ') + 1);
    if (kind == "glance/images") return true;
    if (kind == "neutron/security-groups") return va_default_groups.count(key) > 0;
    if (kind == "neutron/security-group-rules") {
      const json& rule = after.items.at(kind).at(key);
      return va_default_groups.count(rule.value("security_group_id", "")) > 0;
    }
    return false;
  };
  std::vector<std::string> leftovers;
  std::vector<std::string> kept;
  std::vector<std::string> images;
  for (const std::string& m : left.made) {
    (kept_by_design(m) ? kept : leftovers).push_back(m);
    if (m.rfind("glance/images ", 0) == 0) images.push_back(m);
  }
  std::cout << "== deprovisioned: before the provisioning against after\n"
            << left.Report(before, after)
            << "  kept by design (appliance build cache, the appliances' project's default "
               "security group): "
            << kept.size() << "\n  leftovers: " << leftovers.size()
            << "\n  duplicates: " << made.duplicates.size() + second.made.size() << "\n";
  EXPECT_TRUE(leftovers.empty()) << ::testing::PrintToString(leftovers);
  EXPECT_LE(images.size(), 1u) << ::testing::PrintToString(images);
  EXPECT_TRUE(left.removed.empty()) << ::testing::PrintToString(left.removed);
  EXPECT_TRUE(left.changed.empty()) << ::testing::PrintToString(left.changed);
  EXPECT_EQ(env_->TenantStatus(kTenant), "absent");
  ASSERT_OK(env_->Stop());
}

}  // namespace
}  // namespace acceptance
