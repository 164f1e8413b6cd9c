/*
 * Tests Collector and Aggregate against FakeService, a Service whose answers are fixed per method
 * and whose failures are switched on by fields. Each test builds a Collector with 10 workers,
 * domain "d1" and a context carrying a LogCapture logger. It then checks the cluster metrics, the
 * per-project usages, the derived VM counts and the warnings logged. The fake's Enter and Leave
 * record in `most` how many project calls ran at once, and the concurrency test bounds that
 * number.
 */
#include "usage/internal/collector/collector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "pkg/logcore/context.h"
#include "testing/log_capture.h"

namespace collector {
namespace {

using namespace std::chrono_literals;

// One shared error so the warning test can match its exact text.
const core::Error kDown = core::New("service is down");

// A Service whose answers a test sets; `failing` makes every call fail. Project calls take
// `delay` and are counted while they run.
class FakeService final : public Service {
 public:
  // Each project measurement returns its own constant (floating IPs 2, VPN 1, S3 3, volumes 4), so
  // a value landing in the wrong field shows up.
  core::Result<int64_t> CountFloatingIPs(const core::Context&,
                                         const std::string& p) const override {
    return Project(p, 2);
  }
  core::Result<int64_t> CountVPNConnections(const core::Context&,
                                            const std::string& p) const override {
    return Project(p, 1);
  }
  core::Result<std::vector<Hypervisor>> ListHypervisors(const core::Context&) const override {
    if (failing) return kDown;
    return hypervisors;
  }
  core::Result<std::vector<Server>> ListServers(const core::Context&,
                                                const std::string& p) const override {
    // Enter and Leave run back to back, so the sleep inside Enter is the window in which calls can
    // overlap.
    Enter();
    Leave();
    // failing_servers fails only the listings of the named projects and leaves their other
    // measurements intact.
    if (failing || failing_servers.count(p)) return kDown;
    auto it = servers.find(p);
    // A project without configured servers lists none, which gives zero VMs rather than a failure.
    return it == servers.end() ? std::vector<Server>{} : it->second;
  }
  core::Result<uint64_t> QueryColdStorageCapacityBytes(const core::Context&) const override {
    // The cluster values 7, 8 and 9 are distinct, so swapped fields would show.
    return Cluster<uint64_t>(7);
  }
  core::Result<uint64_t> QueryHotStorageCapacityBytes(const core::Context&) const override {
    return Cluster<uint64_t>(8);
  }
  core::Result<int64_t> QueryTotalClusterVMs(const core::Context&) const override {
    // vms_unknown fails only the cluster VM count.
    if (vms_unknown) return kDown;
    return Cluster<int64_t>(cluster_vms);
  }
  core::Result<uint64_t> QueryUsableClusterStorageBytes(const core::Context&) const override {
    return Cluster<uint64_t>(9);
  }
  core::Result<int64_t> S3UsageBytes(const core::Context&, const std::string& domain,
                                     const std::string& p) const override {
    // Any domain other than "d1" fails, which checks that the Collector forwards its domain id.
    if (domain != "d1") return core::New("wrong domain " + domain);
    return Project(p, 3);
  }
  core::Result<int64_t> TotalVolumesBytes(const core::Context&,
                                          const std::string& p) const override {
    return Project(p, 4);
  }

  bool failing = false;
  std::set<std::string> failing_servers;
  std::vector<Hypervisor> hypervisors;
  std::map<std::string, std::vector<Server>> servers;
  int64_t cluster_vms = 0;
  bool vms_unknown = false;
  std::chrono::milliseconds delay{0};
  // These are mutable atomics because the Service methods are const and run on several workers at
  // once.
  mutable std::atomic<int> running{0};
  mutable std::atomic<int> most{0};

 private:
  template <class T>
  core::Result<T> Cluster(T v) const {
    if (failing) return kDown;
    return v;
  }
  core::Result<int64_t> Project(const std::string&, int64_t v) const {
    Enter();
    Leave();
    if (failing) return kDown;
    return v;
  }
  void Enter() const {
    int now = ++running;
    int seen = most.load();
    // The compare-exchange raises most to now only when now is larger; a failed exchange reloads
    // seen and the loop retries until most is at least now.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
  }
  void Leave() const { --running; }
};

// The ids are p0, p1, … and the tenants t0, t1, …; the tests look up p0 and p1 by these names.
std::vector<model::Project> Projects(int n) {
  std::vector<model::Project> out;
  for (int i = 0; i < n; ++i) {
    out.push_back({.project_id = "p" + std::to_string(i), .tenant_id = "t" + std::to_string(i)});
  }
  return out;
}

class CollectorTest : public ::testing::Test {
 protected:
  model::CollectionResult Collect(std::vector<model::Project> projects) {
    // 10 workers and domain "d1", to match the fake's domain check.
    return Collector(svc, 10, "d1", std::move(projects)).Collect(ctx);
  }
  std::shared_ptr<FakeService> svc = std::make_shared<FakeService>();
  tmtest::LogCapture logs;
  // The context carries the captured logger, so the Collector's warnings and debug records can be
  // inspected.
  core::Context ctx = logcore::WithLogger(core::Context::Background(), logs.logger());
};

TEST_F(CollectorTest, MeasuresTheClusterAndEveryProject) {
  // Sockets are 2+1=3 and cores 32+8=40. p0 has 2 VMs and p1 has 1, so total_vms is 3 and
  // partner_vms is 5-3=2.
  svc->hypervisors = {{"h1", 2, 32}, {"h2", 1, 8}};
  svc->servers["p0"] = {{.id = "s1", .vcpus = 4}, {.id = "s2", .vcpus = 2}};
  svc->servers["p1"] = {{.id = "s3", .vcpus = 1}};
  svc->cluster_vms = 5;
  auto r = Collect(Projects(2));
  EXPECT_EQ(r.cluster.sockets, 3);
  EXPECT_EQ(r.cluster.cpu_cores, 40);
  EXPECT_EQ(r.cluster.cold_storage_capacity_bytes, 7u);
  EXPECT_EQ(r.cluster.hot_storage_capacity_bytes, 8u);
  EXPECT_EQ(r.cluster.usable_cluster_storage_bytes, 9u);
  EXPECT_EQ(r.summary.total_vms, 3);
  EXPECT_EQ(r.cluster.partner_vms, 2);
  ASSERT_EQ(r.projects.size(), 2u);
  for (const model::Usage& u : r.projects) {
    EXPECT_EQ(u.hot_storage_bytes, 4);
    EXPECT_EQ(u.cold_storage_bytes, 3);
    EXPECT_EQ(u.floating_ips, 2);
    EXPECT_EQ(u.vpn_connections, 1);
    ASSERT_TRUE(u.server_metrics);
    EXPECT_EQ(u.tenant_id, u.project_id == "p0" ? "t0" : "t1");
  }
  auto debug = logs.Find("collector: collecting cluster metrics");
  ASSERT_TRUE(debug);
  // The 9 usable bytes are logged rounded up to 1.
  EXPECT_EQ(tmtest::LogCapture::FieldJSON(*debug, "usable_cluster_storage_bytes"), "1");
}

TEST_F(CollectorTest, PartnerVMs) {
  struct Case {
    const char* name;
    int64_t cluster_vms;
    bool known;
    std::set<std::string> failing_servers;
    std::optional<int64_t> want;
  };
  // p0 has 3 VMs, p1 has 2.
  const Case cases[] = {
      {"cluster runs more than the projects", 9, true, {}, 4},
      {"cluster reports fewer: never negative", 3, true, {}, 0},
      {"a project's servers unknown: its VMs are the partner's, once", 9, true, {"p1"}, 6},
      {"no cluster count: unknown", 9, false, {}, std::nullopt},
  };
  // In the third case p1's listing fails, so total_vms is p0's 3 and partner_vms is 9-3=6: p1's 2
  // VMs are counted once, on the partner side.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fake per case keeps the previous case's failure switches from leaking into the next.
    svc = std::make_shared<FakeService>();
    svc->servers["p0"] = {{.id = "a"}, {.id = "b"}, {.id = "c"}};
    svc->servers["p1"] = {{.id = "d"}, {.id = "e"}};
    svc->cluster_vms = c.cluster_vms;
    svc->failing_servers = c.failing_servers;
    svc->vms_unknown = !c.known;
    auto r = Collect(Projects(2));
    EXPECT_EQ(r.cluster.partner_vms, c.want);
    // total_vms is 5 when both listings succeed and 3 when p1's fails.
    EXPECT_EQ(r.summary.total_vms, c.failing_servers.empty() ? 5 : 3);
  }
}

TEST_F(CollectorTest, NoProjects) {
  svc->cluster_vms = 7;
  // No projects start no workers, so partner_vms is the whole cluster count of 7.
  auto r = Collect({});
  EXPECT_TRUE(r.projects.empty());
  EXPECT_EQ(r.summary.total_vms, 0);
  EXPECT_EQ(r.cluster.partner_vms, 7);
}

TEST_F(CollectorTest, EverySourceFailingLeavesEveryValueUnknown) {
  svc->failing = true;
  auto r = Collect(Projects(3));
  // Unset optionals are falsy, so one failure-set value would fail this check.
  EXPECT_FALSE(r.cluster.sockets || r.cluster.cpu_cores || r.cluster.cold_storage_capacity_bytes ||
               r.cluster.hot_storage_capacity_bytes || r.cluster.usable_cluster_storage_bytes ||
               r.cluster.partner_vms);
  ASSERT_EQ(r.projects.size(), 3u);
  for (const model::Usage& u : r.projects) {
    EXPECT_FALSE(u.server_metrics || u.hot_storage_bytes || u.cold_storage_bytes ||
                 u.floating_ips || u.vpn_connections);
  }
  EXPECT_EQ(r.summary.total_vms, 0);
  // One warning per measurement, each with the project and the cause.
  size_t project_warnings = 0;
  for (const auto& rec : logs.Records()) {
    // Only project warnings contain "for project"; "server metrics are nil" does not, so it is not
    // counted here.
    if (rec.message.find("for project") == std::string::npos) continue;
    ++project_warnings;
    EXPECT_TRUE(tmtest::LogCapture::FieldJSON(rec, "project-id"));
    EXPECT_EQ(tmtest::LogCapture::FieldJSON(rec, "error"), "\"service is down\"");
  }
  // Three projects times five warnings each: volumes, S3, servers, floating IPs and VPN
  // connections.
  EXPECT_EQ(project_warnings, 3u * 5u);
  for (const char* msg :
       {"failed to get hypervisor details", "failed to query cold storage",
        "failed to query total hot storage", "failed to query usable cluster storage",
        "failed to query total cluster VMs", "server metrics are nil"}) {
    EXPECT_TRUE(logs.Find(msg)) << msg;
  }
}

TEST_F(CollectorTest, NeverMeasuresMoreThanTenProjectsAtOnce) {
  // A 5 ms delay keeps each call open long enough for workers to overlap, so most can rise above 1
  // while staying at or below 10.
  svc->delay = 5ms;
  auto r = Collect(Projects(25));
  ASSERT_EQ(r.projects.size(), 25u);
  std::set<std::string> ids;
  // 25 distinct ids show that no project was measured twice or skipped.
  for (const auto& u : r.projects) ids.insert(u.project_id);
  EXPECT_EQ(ids.size(), 25u);
  EXPECT_LE(svc->most.load(), 10);
  // The workers do overlap: the limit is a pool, not one project after the other.
  EXPECT_GT(svc->most.load(), 1);
}

TEST(AggregateTest, CountsVMsLicencesAndGPUTiers) {
  struct Case {
    const char* name;
    Server vm;
    model::ServerMetrics want;
  };
  // The dash-less and capitalized flavors count no GPUs because the suffix match is exact and
  // case-sensitive.
  const Case cases[] = {
      {"tier 2 with 4 GPUs",
       {.vcpus = 2, .ram = 1024, .flavor_name = "m-gpu-tier-2", .gpu_count = 4},
       {.vm_count = 1, .vcpu_total = 2, .ram_total = 1024, .gpu_tier2_count = 4}},
      {"tier without a count counts 1",
       {.flavor_name = "m-gpu-tier-1"},
       {.vm_count = 1, .gpu_tier1_count = 1}},
      {"tier 3",
       {.flavor_name = "a-b-gpu-tier-3", .gpu_count = 2},
       {.vm_count = 1, .gpu_tier3_count = 2}},
      {"tier text without its dash",
       {.flavor_name = "mgpu-tier-1", .gpu_count = 2},
       {.vm_count = 1}},
      {"tier text in capitals", {.flavor_name = "m-GPU-TIER-1", .gpu_count = 2}, {.vm_count = 1}},
      {"GPUs without a tier flavor", {.flavor_name = "m-large", .gpu_count = 2}, {.vm_count = 1}},
      {"licensed VM",
       {.vcpus = 8, .microsoft_licensed = true},
       {.vm_count = 1, .vcpu_total = 8, .microsoft_licensed = 1, .windows_licensed_vcpus = 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Aggregate({c.vm}), c.want);
  }
  EXPECT_EQ(Aggregate({}), model::ServerMetrics{});
  // The tier-1 flavor with no gpu_count adds one GPU, while vcpus sum to 1+2=3.
  EXPECT_EQ(Aggregate({{.vcpus = 1, .flavor_name = "x-gpu-tier-1"}, {.vcpus = 2}}).vcpu_total, 3);
  // Sums stop at the largest count, never wrap to a negative bill: a flavor of 2^63-1 vCPUs
  // beside one of 4.
  const model::ServerMetrics huge = Aggregate({{.vcpus = INT64_MAX,
                                                .ram = INT64_MAX,
                                                .flavor_name = "a-gpu-tier-1",
                                                .gpu_count = INT64_MAX,
                                                .microsoft_licensed = true},
                                               {.vcpus = 4,
                                                .ram = 4,
                                                .flavor_name = "b-gpu-tier-1",
                                                .gpu_count = 4,
                                                .microsoft_licensed = true}});
  // INT64_MAX plus 4 stays INT64_MAX in every saturated sum.
  EXPECT_EQ(huge.vcpu_total, INT64_MAX);
  EXPECT_EQ(huge.ram_total, INT64_MAX);
  EXPECT_EQ(huge.windows_licensed_vcpus, INT64_MAX);
  EXPECT_EQ(huge.gpu_tier1_count, INT64_MAX);
}

}  // namespace
}  // namespace collector
