/*
 * Implements Service over the OpenStack compute, block storage and network clients, the S3 usage
 * provider and Prometheus. Each project-scoped method refuses an empty project id, lists its items
 * with a project filter and runs them through EachOnce, so a repeated id counts once. Hypervisors,
 * servers and volumes also check each item for a negative value. The first offender's error is
 * kept, the walk still finishes, and then the whole list fails. The Prometheus methods read one
 * scalar and hand it to a byte-count or rounded-count conversion.
 */
#include "usage/internal/collector/service.h"

#include <unordered_set>

#include "connector/internal/openstack/sdi/block_storage_volumes.h"
#include "connector/internal/openstack/sdi/compute_flavors.h"
#include "connector/internal/openstack/sdi/compute_servers.h"
#include "pkg/strx/strx.h"
#include "usage/internal/collector/cpu_topology.h"
#include "usage/internal/collector/prometheus_scalar.h"
#include "usage/model/sat.h"

namespace collector {
namespace {

// Shared by the four project-scoped methods, each of which wraps it with its own prefix, so the
// text reads e.g. "failed to get volumes: project id is empty".
const core::Error kEmptyProjectID = core::New("project id is empty");

// Calls `fn` once for each item of `items` whose id was not seen before (items without an id
// are all taken).
template <class T, class Fn>
void EachOnce(const std::vector<T>& items, Fn fn) {
  // Holds the ids already passed to fn, and a false second from insert marks a repeat. Empty ids
  // never enter the set, so ids a, b, a, "", "" call fn four times: for a, for b and for both
  // empty ones.
  std::unordered_set<std::string> seen;
  for (const T& item : items) {
    if (!item.id.empty() && !seen.insert(item.id).second) continue;
    fn(item);
  }
}

// Builds text such as: volume "v-1" has a negative size, with the id quoted by strx::Quote.
core::Error NegativeValue(std::string_view kind, const std::string& id, std::string_view what) {
  return core::New(std::string(kind) + " " + strx::Quote(id) + " has a negative " +
                   std::string(what));
}

template <class T>
int64_t CountOnce(const std::vector<T>& items) {
  int64_t n = 0;
  EachOnce(items, [&](const T&) { ++n; });
  return n;
}

}  // namespace

core::Result<int64_t> service::CountFloatingIPs(const core::Context& ctx,
                                                const std::string& project_id) const {
  constexpr const char* kFailed = "failed to get floating IPs";
  if (project_id.empty()) return core::Wrap(kEmptyProjectID, kFailed);
  auto ips = network_.FloatingIPs().List(ctx, {.tenant_id = project_id});
  if (!ips.ok()) return core::Wrap(ips.error(), kFailed);
  return CountOnce(*ips);
}

core::Result<int64_t> service::CountVPNConnections(const core::Context& ctx,
                                                   const std::string& project_id) const {
  constexpr const char* kFailed = "failed to get VPN connections";
  if (project_id.empty()) return core::Wrap(kEmptyProjectID, kFailed);
  auto conns = network_.VPNConnections().List(ctx, {.tenant_id = project_id});
  if (!conns.ok()) return core::Wrap(conns.error(), kFailed);
  return CountOnce(*conns);
}

core::Result<std::vector<Hypervisor>> service::ListHypervisors(const core::Context& ctx) const {
  auto list = compute_.Hypervisors().List(ctx, {});
  if (!list.ok()) return core::Wrap(list.error(), "failed to get hypervisors");
  std::vector<Hypervisor> out;
  core::Error negative;
  // Every hypervisor is read and appended even after a negative one is seen, and out is dropped
  // when negative is set. Only the first offender is named, because later ones fail the !negative
  // test.
  EachOnce(*list, [&](const sdi::Hypervisor& h) {
    const CPUTopology topology = ReadCPUTopology(h.cpu_info);
    if ((topology.sockets < 0 || topology.cores < 0) && !negative) {
      negative = NegativeValue("hypervisor", h.id, "CPU topology");
    }
    // cores holds the product from TotalCores, not the per-socket count: the tests show that 2
    // sockets of 8 cores give 16.
    Hypervisor hv{.hostname = h.hypervisor_hostname,
                  .sockets = topology.sockets,
                  .cores = topology.TotalCores()};
    out.push_back(std::move(hv));
  });
  // A negative count is no measurement: billed, it would lower the sums.
  if (negative) return core::Wrap(negative, "failed to get hypervisors");
  return out;
}

core::Result<std::vector<Server>> service::ListServers(const core::Context& ctx,
                                                       const std::string& project_id) const {
  constexpr const char* kFailed = "failed to get servers";
  if (project_id.empty()) return core::Wrap(kEmptyProjectID, kFailed);
  // all_tenants widens the listing beyond the caller's own project, and tenant_id narrows it back
  // to project_id.
  auto list = compute_.Servers().List(ctx, {.all_tenants = true, .tenant_id = project_id});
  if (!list.ok()) return core::Wrap(list.error(), kFailed);
  std::vector<Server> out;
  core::Error negative;
  EachOnce(*list, [&](const sdi::Server& s) {
    // Shelved, offloaded and deleted servers are skipped before conversion, so they neither count
    // nor trip the negative check.
    if (!IsCounted(s.status)) return;
    Server counted = FromNova(ctx, s);
    if ((counted.vcpus < 0 || counted.ram < 0) && !negative) {
      negative = NegativeValue("server", s.id, "flavor");
    }
    out.push_back(std::move(counted));
  });
  if (negative) {
    // Fails instead of returning out, but keeps out.size(), which includes the negative VM itself,
    // so a caller can still learn through core::As how many VMs were counted. The text is the
    // wrapped message.
    return core::Error(std::make_shared<UnmeasuredServersError>(
        core::Wrap(negative, kFailed).text(), static_cast<int64_t>(out.size())));
  }
  return out;
}

core::Result<uint64_t> service::QueryColdStorageCapacityBytes(const core::Context& ctx) const {
  auto v = queryPrometheusScalar(ctx, prometheus_, kColdStorageQuery);
  if (!v.ok()) return v.error();
  return ToByteCount(*v, "cold storage bytes");
}

core::Result<uint64_t> service::QueryHotStorageCapacityBytes(const core::Context& ctx) const {
  auto v = queryPrometheusScalar(ctx, prometheus_, kHotStorageQuery);
  if (!v.ok()) return v.error();
  return ToByteCount(*v, "total hot storage bytes");
}

core::Result<int64_t> service::QueryTotalClusterVMs(const core::Context& ctx) const {
  auto v = queryPrometheusScalar(ctx, prometheus_, kTotalClusterVMsQuery);
  if (!v.ok()) return v.error();
  return ToRoundedCount(*v, "cluster VM count");
}

core::Result<uint64_t> service::QueryUsableClusterStorageBytes(const core::Context& ctx) const {
  auto v = queryPrometheusScalar(ctx, prometheus_, kUsableStorageQuery);
  if (!v.ok()) return v.error();
  return ToByteCount(*v, "usable cluster storage bytes");
}

core::Result<int64_t> service::S3UsageBytes(const core::Context& ctx, const std::string& domain_id,
                                            const std::string& project_id) const {
  return s3_->S3UsageBytes(ctx, domain_id, project_id);
}

core::Result<int64_t> service::TotalVolumesBytes(const core::Context& ctx,
                                                 const std::string& project_id) const {
  constexpr const char* kFailed = "failed to get volumes";
  if (project_id.empty()) return core::Wrap(kEmptyProjectID, kFailed);
  auto list = block_storage_.Volumes().List(ctx, {.all_tenants = true, .project_id = project_id});
  if (!list.ok()) return core::Wrap(list.error(), kFailed);
  // gib adds the volume sizes in GiB as listed, and MulSat then turns the sum into bytes: sizes 10
  // and 5 give 15 × 2^30 = 16106127360. A negative size is summed too, but the result is then
  // discarded.
  int64_t gib = 0;
  core::Error negative;
  EachOnce(*list, [&](const sdi::Volume& v) {
    if (v.size < 0 && !negative) negative = NegativeValue("volume", v.id, "size");
    gib = model::AddSat(gib, v.size);
  });
  if (negative) return core::Wrap(negative, kFailed);
  return model::MulSat(gib, int64_t{1} << 30);
}

}  // namespace collector
