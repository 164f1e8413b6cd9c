// The usage model: what one usage run measured, carried from the collector to the reporter.
// Every optional value is empty when its measurement failed and set (possibly to 0) when it
// succeeded; the reporter decides what an empty value becomes on the wire.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/result.h"

namespace model {

// One project to meter.
struct Project {
  std::string project_id{};  // the cluster project of a tenant
  std::string tenant_id{};   // the tenant's UUID, canonical lower-case text
  friend bool operator==(const Project&, const Project&) = default;
};

// The project's VMs, counting only those that are not shelved, offloaded or deleted.
struct ServerMetrics {
  int64_t vm_count = 0;
  int64_t vcpu_total = 0;
  int64_t ram_total = 0;  // MB (the flavors' "ram")
  int64_t microsoft_licensed = 0;
  int64_t windows_licensed_vcpus = 0;
  int64_t gpu_tier1_count = 0;
  int64_t gpu_tier2_count = 0;
  int64_t gpu_tier3_count = 0;
  friend bool operator==(const ServerMetrics&, const ServerMetrics&) = default;
};

// What one project uses.
struct Usage {
  std::string project_id{};
  std::string tenant_id{};
  std::optional<ServerMetrics> server_metrics{};
  std::optional<int64_t> hot_storage_bytes{};   // its block-storage volumes
  std::optional<int64_t> cold_storage_bytes{};  // its S3 usage
  std::optional<int64_t> floating_ips{};
  std::optional<int64_t> vpn_connections{};
  // The project's counted VMs whenever its servers could be listed, also when their metrics
  // could not be measured (a negative flavor): those VMs are never the partner's.
  std::optional<int64_t> counted_vms{};
};

// What the cluster offers.
struct ClusterMetrics {
  std::optional<int64_t> sockets{};
  std::optional<int64_t> cpu_cores{};
  std::optional<uint64_t> cold_storage_capacity_bytes{};
  std::optional<uint64_t> hot_storage_capacity_bytes{};
  std::optional<uint64_t> usable_cluster_storage_bytes{};
  // Cluster VMs that no metered project accounts for.
  std::optional<int64_t> partner_vms{};
};

struct Summary {
  // The VMs of the projects whose servers could be listed.
  int64_t total_vms = 0;
};

struct CollectionResult {
  ClusterMetrics cluster;
  // One entry per project, in the order in which their measurement finished.
  std::vector<Usage> projects;
  Summary summary;
  // Projects taken out of `projects` because a measurement of theirs failed
  // (model::LeaveOutIncomplete): their tenants get no items, while what was measured of them
  // still counts in the partner's share.
  std::vector<Usage> left_out;
};

// Where the S3 usage of a project comes from.
class S3UsageProvider {
 public:
  virtual ~S3UsageProvider() = default;
  virtual core::Result<int64_t> S3UsageBytes(const core::Context& ctx, const std::string& domain_id,
                                             const std::string& project_id) const = 0;
};

}  // namespace model
