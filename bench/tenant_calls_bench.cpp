// OpenStack calls of a tenant's life on the cluster, against the fake cluster:
// - set-up (project, security group, QoS policy, internet access, three groups with their
//   roles, quotas, appliance service user): "calls" (requests, as the OpenStack client's
//   metrics count them under their operation names), "resources" (what the inventory
//   gained) and their ratio;
// - teardown of a project with 200 servers and 50 networks (each with a subnet, a DHCP port
//   and an interface of the project's router), 10 floating IPs and 50 volumes, every call
//   delayed by 10 ms: the time, the calls, and the time against the baseline of the same
//   number of bare 10 ms calls one after another ("vs_bare_calls").
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "connector/internal/openstack/sdi/metrics.h"
#include "connector/internal/provisioning/kpx/bulk_delete.h"
#include "connector/internal/provisioning/kpx/groups.h"
#include "connector/internal/provisioning/kpx/internet.h"
#include "connector/internal/provisioning/kpx/project.h"
#include "connector/internal/provisioning/kpx/qos.h"
#include "connector/internal/provisioning/kpx/quotas.h"
#include "connector/internal/provisioning/kpx/security_group.h"
#include "connector/internal/provisioning/kpx/va_user.h"
#include "testing/clusterfake/hub_env.h"

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kCallDelay{10};
constexpr int kServers = 200;
constexpr int kNetworks = 50;
constexpr int kFloatingIPs = 10;
constexpr int kVolumes = 50;

const uuidx::UUID kTenant = *uuidx::UUID::Parse("5d2c8e1f-7a3b-4c6d-9e8f-1a2b3c4d5e6f");

// The requests the OpenStack client sent, as its HTTP metrics count them (one series per
// operation name and outcome).
double Calls(sdi::Metrics& metrics) {
  double n = 0;
  for (const auto& family : metrics.Collect()) {
    if (family.name != "http_requests_total") continue;
    for (const auto& m : family.metric) n += m.counter.value;
  }
  return n;
}

// A fake cluster whose calls are counted and, while `slow` is set, each delayed.
struct Env {
  Env() : env(Options(metrics, slow)) {
    env.cluster.neutron().Add("networks", {{"name", "public"}, {"project_id", "p-admin"}});
    fast_type = env.cluster.cinder().AddVolumeType({{"name", "fast"}});
    env.cluster.nova().SetDeleteScript({clusterfake::Nova::Gone()});
  }

  static clusterfake::HubEnv::Options Options(const std::shared_ptr<sdi::Metrics>& metrics,
                                              const std::shared_ptr<std::atomic<bool>>& slow) {
    httpc::MiddlewareFunc counted = sdi::NewMetricsMiddleware(metrics);
    return {metrics, [slow, counted](httpc::Sender next) -> httpc::Sender {
              return counted([slow, next](const httpc::Request& req) {
                if (*slow) std::this_thread::sleep_for(kCallDelay);
                return next(req);
              });
            }};
  }

  std::shared_ptr<sdi::Metrics> metrics = sdi::NewMetrics("");
  std::shared_ptr<std::atomic<bool>> slow = std::make_shared<std::atomic<bool>>(false);
  clusterfake::HubEnv env;
  std::string fast_type;
  std::string project_id;
  std::string project_name;
  std::string va_user_id;
};

core::Error SetUp(Env& e) {
  const core::Context& ctx = e.env.ctx;
  const openstack::Hub& hub = *e.env.hub;
  const std::string domain = e.env.domain_id;
  auto project = kpx::CreateProject(ctx, hub, {domain, {kTenant, "Customer"}, "", ""});
  if (!project.ok()) return project.error();
  e.project_id = project->id;
  e.project_name = project->name;
  const std::string& id = e.project_id;
  if (core::Error err = kpx::ConfigureSecurityGroup(ctx, hub, id)) return err;
  if (auto qos = kpx::EnsureQoSPolicy(ctx, hub, id); !qos.ok()) return qos.error();
  if (core::Error err = kpx::AttachInternetNetwork(ctx, hub, id, {{"public"}})) return err;
  for (auto create : {kpx::CreateGroup, kpx::CreateReaderGroup, kpx::CreateSupportOperatorGroup}) {
    if (auto g = create(ctx, hub, domain, id, e.project_name); !g.ok()) return g.error();
  }
  if (core::Error err = kpx::UpdateComputeQuotas(ctx, hub, id, 8, 16384)) return err;
  if (core::Error err = kpx::UpdateNetworkQuotas(ctx, hub, id, 2, 1)) return err;
  // Block storage is reached in the project's scope, as provisioning reaches it.
  if (core::Error err =
          kpx::ConfigureStorageQuotas(ctx, *e.env.ProjectHub(id), id, e.fast_type, 100))
    return err;
  auto user = kpx::CreateVAUser(ctx, hub, domain, id, e.project_name);
  if (!user.ok()) return user.error();
  e.va_user_id = user->id;
  return {};
}

// What the customer made in the project.
void Fill(Env& e) {
  auto& neutron = e.env.cluster.neutron();
  const std::string& p = e.project_id;
  const std::string router = neutron.Add("routers", {{"project_id", p}});
  for (int i = 0; i < kNetworks; ++i) {
    const std::string net = neutron.Add("networks", {{"project_id", p}});
    const std::string cidr = "10.0." + std::to_string(i) + ".0/24";
    const std::string subnet = neutron.Add(
        "subnets",
        {{"network_id", net}, {"cidr", cidr}, {"gateway_ip", "10.0.0.1"}, {"project_id", p}});
    neutron.Add("ports",
                {{"network_id", net}, {"device_owner", "network:dhcp"}, {"project_id", p}});
    neutron.AddRouterInterface(router, subnet);
  }
  for (int i = 0; i < kFloatingIPs; ++i) neutron.Add("floatingips", {{"project_id", p}});
  for (int i = 0; i < kServers; ++i) {
    const std::string vm = e.env.cluster.nova().AddServer("vm-" + std::to_string(i));
    e.env.cluster.nova().SetServerField(vm, "tenant_id", p);
  }
  for (int i = 0; i < kVolumes; ++i) {
    e.env.cluster.cinder().AddVolume({{"os-vol-tenant-attr:tenant_id", p}});
  }
}

core::Error TearDown(Env& e) {
  const core::Context& ctx = e.env.ctx;
  const openstack::Hub& hub = *e.env.hub;
  const std::string& id = e.project_id;
  const kpx::GroupDeleteArgs group{e.env.domain_id, id, e.project_name};
  // The project's servers and volumes are reached in its scope, as deprovisioning reaches them.
  if (core::Error err = kpx::DeleteAllProjectVMs(ctx, *e.env.ProjectHub(id), id)) return err;
  if (core::Error err = kpx::DeleteAllNetworks(ctx, hub, id)) return err;
  if (core::Error err = kpx::DeleteAllProjectImages(ctx, hub, id)) return err;
  if (core::Error err = kpx::DeleteProjectNetworkAccess(ctx, hub, id)) return err;
  if (core::Error err = kpx::DeleteQoSPolicy(ctx, hub, id)) return err;
  for (auto del : {kpx::DeleteGroup, kpx::DeleteReaderGroup, kpx::DeleteSupportOperatorGroup}) {
    if (core::Error err = del(ctx, hub, group)) return err;
  }
  if (core::Error err = kpx::DeleteVAUser(ctx, hub, e.va_user_id)) return err;
  return kpx::DeleteProject(ctx, hub, id);
}

size_t Made(const clusterfake::Inventory& before, const clusterfake::Inventory& after) {
  size_t n = 0;
  for (const std::string& line : clusterfake::Diff(before, after)) n += line.starts_with("+");
  return n;
}

void BM_TenantSetUpCalls(benchmark::State& state) {
  double calls = 0;
  size_t made = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Env e;
    const clusterfake::Inventory before = e.env.Snapshot();
    const double logins = Calls(*e.metrics);
    state.ResumeTiming();
    if (core::Error err = SetUp(e)) {
      state.SkipWithError(err.text().c_str());
      break;
    }
    state.PauseTiming();
    calls = Calls(*e.metrics) - logins;
    made = Made(before, e.env.Snapshot());
    state.ResumeTiming();
  }
  state.counters["calls"] = calls;
  state.counters["resources"] = static_cast<double>(made);
  state.counters["calls_per_resource"] = made ? calls / static_cast<double>(made) : 0;
}
BENCHMARK(BM_TenantSetUpCalls)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_TeardownOf200ServersAnd50Networks(benchmark::State& state) {
  double calls = 0;
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Env e;
    if (core::Error err = SetUp(e)) {
      state.SkipWithError(err.text().c_str());
      break;
    }
    Fill(e);
    const double before = Calls(*e.metrics);
    *e.slow = true;
    const auto start = std::chrono::steady_clock::now();
    state.ResumeTiming();
    core::Error err = TearDown(e);
    state.PauseTiming();
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    *e.slow = false;
    calls = Calls(*e.metrics) - before;
    state.ResumeTiming();
    if (err) {
      state.SkipWithError(err.text().c_str());
      break;
    }
  }
  state.counters["calls"] = calls;
  state.counters["seconds"] = seconds;
  const double bare = calls * std::chrono::duration<double>(kCallDelay).count();
  state.counters["vs_bare_calls"] = bare > 0 ? seconds / bare : 0;
}
BENCHMARK(BM_TeardownOf200ServersAnd50Networks)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
