/*
 * Measures one usage run. Collect fills the cluster metrics from the hypervisors and four cluster
 * queries on the calling thread, then measures the projects on a pool of worker threads that share
 * a mutex-guarded cursor and output vector. A measurement that fails is logged and its field left
 * unset, so a result is always returned. Project VM counts are summed into the summary and taken
 * from the cluster's VM count to give the partner's VMs. Sums go through model::AddSat, so large
 * inputs stop at the largest value instead of wrapping.
 */
#include "usage/internal/collector/collector.h"

#include <mutex>
#include <thread>

#include "pkg/logcore/context.h"
#include "usage/model/sat.h"
#include "usage/model/tib.h"

namespace collector {
namespace {

// The size check comes first so the compare offset cannot underflow for a shorter s. The match is
// case-sensitive: "m-gpu-tier-2" ends with "-gpu-tier-2", but "mgpu-tier-1" and "m-GPU-TIER-1" do
// not end with "-gpu-tier-1".
bool EndsWith(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Turns an unset measurement into 0 for the debug log fields, which take int64.
template <class T>
int64_t OrZero(const std::optional<T>& v) {
  return v ? static_cast<int64_t>(*v) : 0;
}

}  // namespace

model::ServerMetrics Aggregate(const std::vector<Server>& servers) {
  model::ServerMetrics m;
  for (const Server& s : servers) {
    // The service refuses negative counts; the sums stop at the largest count.
    ++m.vm_count;
    m.vcpu_total = model::AddSat(m.vcpu_total, s.vcpus);
    m.ram_total = model::AddSat(m.ram_total, s.ram);
    if (s.microsoft_licensed) {
      ++m.microsoft_licensed;
      m.windows_licensed_vcpus = model::AddSat(m.windows_licensed_vcpus, s.vcpus);
    }
    // A GPU-tier flavor with gpu_count 0 still adds one GPU, so "m-gpu-tier-1" with no count adds
    // 1 to tier 1. A flavor without a tier suffix adds nothing, whatever its gpu_count.
    int64_t gpus = s.gpu_count == 0 ? 1 : s.gpu_count;
    // The three suffixes are distinct, so a server adds to at most one tier.
    if (EndsWith(s.flavor_name, "-gpu-tier-1")) {
      m.gpu_tier1_count = model::AddSat(m.gpu_tier1_count, gpus);
    } else if (EndsWith(s.flavor_name, "-gpu-tier-2")) {
      m.gpu_tier2_count = model::AddSat(m.gpu_tier2_count, gpus);
    } else if (EndsWith(s.flavor_name, "-gpu-tier-3")) {
      m.gpu_tier3_count = model::AddSat(m.gpu_tier3_count, gpus);
    }
  }
  return m;
}

model::CollectionResult Collector::Collect(const core::Context& ctx) const {
  model::CollectionResult r;
  collectSocketsAndCores(ctx, r.cluster);
  collectStorageMetrics(ctx, r.cluster);
  collectUsableClusterStorage(ctx, r.cluster);
  // The cluster VM count is held back until the project totals exist, since partner_vms is derived
  // from both.
  std::optional<int64_t> cluster_vms = collectTotalClusterVMs(ctx);
  r.projects = collectProjectUsages(ctx);
  // Only projects whose server listing produced a count add to total_vms. A project without one
  // contributes nothing, so its VMs end up among the partner's.
  for (const model::Usage& u : r.projects) {
    if (u.counted_vms) r.summary.total_vms = model::AddSat(r.summary.total_vms, *u.counted_vms);
  }
  // partner_vms stays unset when the cluster count failed, and it is clamped at 0. Cluster 9 with
  // projects 3+2 gives 4. Cluster 3 with 5 counted gives 0, not -2.
  if (cluster_vms) r.cluster.partner_vms = std::max<int64_t>(0, *cluster_vms - r.summary.total_vms);
  logcore::FromContext(ctx).Debug(
      "collector: collecting cluster metrics",
      {logcore::Int("sockets", OrZero(r.cluster.sockets)),
       logcore::Int("cores", OrZero(r.cluster.cpu_cores)),
       logcore::Int("hot_storage_bytes", OrZero(r.cluster.hot_storage_capacity_bytes)),
       logcore::Int("cold_storage_bytes", OrZero(r.cluster.cold_storage_capacity_bytes)),
       logcore::Int("usable_cluster_storage_bytes",
                    model::TiBRoundedUp(r.cluster.usable_cluster_storage_bytes)),
       logcore::Int("partner_vms", OrZero(r.cluster.partner_vms))});
  return r;
}

void Collector::collectSocketsAndCores(const core::Context& ctx, model::ClusterMetrics& m) const {
  auto hvs = service_->ListHypervisors(ctx);
  // On failure both fields stay unset, so no partial sum is reported. An empty hypervisor list
  // sets both to 0.
  if (!hvs.ok()) {
    logcore::FromContext(ctx).Warn("failed to get hypervisor details", {logcore::Err(hvs.error())});
    return;
  }
  int64_t sockets = 0, cores = 0;
  for (const Hypervisor& h : *hvs) {
    sockets = model::AddSat(sockets, h.sockets);
    cores = model::AddSat(cores, h.cores);
  }
  m.sockets = sockets;
  m.cpu_cores = cores;
}

// The two queries are independent: a failed cold query still lets the hot one run and set its
// field.
void Collector::collectStorageMetrics(const core::Context& ctx, model::ClusterMetrics& m) const {
  auto log = logcore::FromContext(ctx);
  if (auto cold = service_->QueryColdStorageCapacityBytes(ctx); cold.ok()) {
    m.cold_storage_capacity_bytes = *cold;
  } else {
    log.Warn("failed to query cold storage", {logcore::Err(cold.error())});
  }
  if (auto hot = service_->QueryHotStorageCapacityBytes(ctx); hot.ok()) {
    m.hot_storage_capacity_bytes = *hot;
  } else {
    log.Warn("failed to query total hot storage", {logcore::Err(hot.error())});
  }
}

void Collector::collectUsableClusterStorage(const core::Context& ctx,
                                            model::ClusterMetrics& m) const {
  if (auto usable = service_->QueryUsableClusterStorageBytes(ctx); usable.ok()) {
    m.usable_cluster_storage_bytes = *usable;
  } else {
    logcore::FromContext(ctx).Warn("failed to query usable cluster storage",
                                   {logcore::Err(usable.error())});
  }
}

// nullopt, not 0, marks an unknown count, so Collect can tell "no VMs" from "no answer".
std::optional<int64_t> Collector::collectTotalClusterVMs(const core::Context& ctx) const {
  auto vms = service_->QueryTotalClusterVMs(ctx);
  if (!vms.ok()) {
    logcore::FromContext(ctx).Warn("failed to query total cluster VMs",
                                   {logcore::Err(vms.error())});
    return std::nullopt;
  }
  return *vms;
}

// Results are appended in completion order, not project order; match them by project_id.
std::vector<model::Usage> Collector::collectProjectUsages(const core::Context& ctx) const {
  std::vector<model::Usage> out;
  out.reserve(projects_.size());
  std::mutex mu;
  size_t next = 0;
  // A fixed pool of workers that take the next project until none is left: at most
  // maxWorkers measurements run at once, and the results are appended as they finish.
  auto worker = [&] {
    for (;;) {
      const model::Project* p = nullptr;
      {
        std::lock_guard lock(mu);
        // next is read and advanced only under mu, so each project is taken by exactly one worker.
        // The pointer stays valid because projects_ is not modified during the run.
        if (next == projects_.size()) return;
        p = &projects_[next++];
      }
      // Measured outside the lock so workers overlap; only the hand-off and the append are
      // serialized.
      model::Usage u = collectProjectUsage(ctx, *p);
      std::lock_guard lock(mu);
      out.push_back(std::move(u));
    }
  };
  // No more threads than projects. With no projects no thread starts and the result is empty; 25
  // projects with 10 workers start 10 threads.
  size_t n = std::min(projects_.size(), static_cast<size_t>(maxWorkers_));
  std::vector<std::jthread> workers;
  workers.reserve(n);
  for (size_t i = 0; i < n; ++i) workers.emplace_back(worker);
  // The join must happen before returning, because the workers write through references to the
  // locals mu, next and out.
  workers.clear();  // joins
  return out;
}

void Collector::collectServerMetrics(const core::Context& ctx, const model::Project& p,
                                     model::Usage& u) const {
  auto servers = service_->ListServers(ctx, p.project_id);
  if (!servers.ok()) {
    // Servers that were counted but not measured are still the project's.
    if (const auto* unmeasured = core::As<UnmeasuredServersError>(servers.error())) {
      u.counted_vms = unmeasured->counted_vms();
    }
    logcore::FromContext(ctx).Warn(
        "failed to list servers for project",
        {logcore::Str("project-id", p.project_id), logcore::Str("tenant-id", p.tenant_id),
         logcore::Err(servers.error())});
    return;
  }
  u.server_metrics = Aggregate(*servers);
  // On success counted_vms mirrors vm_count, so Collect sums a single field on both paths.
  u.counted_vms = u.server_metrics->vm_count;
}

model::Usage Collector::collectProjectUsage(const core::Context& ctx,
                                            const model::Project& p) const {
  auto log = logcore::FromContext(ctx);
  auto warn = [&](const char* msg, const core::Error& err) {
    log.Warn(msg, {logcore::Str("project-id", p.project_id), logcore::Str("tenant-id", p.tenant_id),
                   logcore::Err(err)});
  };
  // The ids are set first, so a project whose every measurement fails still appears in the result
  // with its ids.
  model::Usage u{.project_id = p.project_id, .tenant_id = p.tenant_id};
  if (auto v = service_->TotalVolumesBytes(ctx, p.project_id); v.ok()) {
    u.hot_storage_bytes = *v;
  } else {
    warn("failed to get volumes for project", v.error());
  }
  // domainID_ is used only by the S3 measurement.
  if (auto v = service_->S3UsageBytes(ctx, domainID_, p.project_id); v.ok()) {
    u.cold_storage_bytes = *v;
  } else {
    warn("failed to get S3 usage for project", v.error());
  }
  collectServerMetrics(ctx, p, u);
  if (auto v = service_->CountFloatingIPs(ctx, p.project_id); v.ok()) {
    u.floating_ips = *v;
  } else {
    warn("failed to list floating IPs for project", v.error());
  }
  if (auto v = service_->CountVPNConnections(ctx, p.project_id); v.ok()) {
    u.vpn_connections = *v;
  } else {
    warn("failed to list VPN connections for project", v.error());
  }
  // A missing server_metrics gets this warning in addition to the listing failure's own.
  if (!u.server_metrics) {
    log.Warn("server metrics are nil",
             {logcore::Str("project_id", p.project_id), logcore::Str("tenant_id", p.tenant_id)});
  }
  // The zeroed fallback is only for the log; u keeps server_metrics unset.
  const model::ServerMetrics s = u.server_metrics.value_or(model::ServerMetrics{});
  log.Debug(
      "collector: collecting project usage",
      {logcore::Str("project_id", p.project_id), logcore::Str("tenant_id", p.tenant_id),
       logcore::Int("hot_storage_bytes", OrZero(u.hot_storage_bytes)),
       logcore::Int("cold_storage_bytes", OrZero(u.cold_storage_bytes)),
       logcore::Int("vpn_connections", OrZero(u.vpn_connections)),
       logcore::Int("floating_ips", OrZero(u.floating_ips)),
       logcore::Int("vcpu_count", s.vcpu_total), logcore::Int("vram", s.ram_total),
       logcore::Int("windows_server_licenses", s.windows_licensed_vcpus),
       logcore::Int("vms_created", s.vm_count), logcore::Int("gpu_tier1", s.gpu_tier1_count),
       logcore::Int("gpu_tier2", s.gpu_tier2_count), logcore::Int("gpu_tier3", s.gpu_tier3_count)});
  return u;
}

}  // namespace collector
