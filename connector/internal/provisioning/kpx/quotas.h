// A tenant's quota request and its way to the compute, network and block-storage services;
// the storage policy tenants use.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "connector/internal/openstack/hub.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"

namespace kpx {

// Each value is -1 (unlimited) or 0 and more.
struct Quotas {
  int64_t vcpu_count = 0;
  int64_t memory_mb = 0;
  int64_t storage_gb = 0;      // object (S3) storage
  int64_t hot_storage_gb = 0;  // block storage of the storage policy
  int64_t floating_ip_count = 0;
  int64_t vpn_connection_count = 0;

  // The first value below -1, in the order above, fails ("invalid memory: -2 MB", ...); then a
  // floating IP or VPN connection count above what the network service takes (2^31 - 1).
  core::Error Validate() const;
};

struct StoragePolicyRef {
  std::string id;
  std::string name;
};

// "storage policy is not configured".
extern const core::Error kStoragePolicyNotConfigured;

// Sets exactly "cores" and "ram" of the project's compute quota.
core::Error UpdateComputeQuotas(const core::Context& ctx, const openstack::Hub& hub,
                                const std::string& project_id, int64_t cores, int64_t ram_mb);
// Sets exactly "floatingip" and "ipsec_site_connection" of the project's network quota; a value
// above 2^31 - 1 fails without a call.
core::Error UpdateNetworkQuotas(const core::Context& ctx, const openstack::Hub& hub,
                                const std::string& project_id, int64_t floating_ips,
                                int64_t ipsec_site_connections);
// "gigabytes" = hot storage, and per volume type: the policy's type gets the hot storage and
// unlimited volumes, every other type 0 and 0.
core::Error ConfigureStorageQuotas(const core::Context& ctx, const openstack::Hub& hub,
                                   const std::string& project_id,
                                   const std::string& storage_policy_id, int64_t hot_storage_gb);
// vCPUs and RAM (MiB) in use or reserved in the project.
core::Result<std::pair<int64_t, int64_t>> GetComputeQuotaUsage(const core::Context& ctx,
                                                               const openstack::Hub& hub,
                                                               const std::string& project_id);

// The configured policy: by id when one is configured (even when a name is too), else by
// name; errors with code StoragePolicyNotFound, or kStoragePolicyNotConfigured.
core::Result<StoragePolicyRef> ResolveDefaultStoragePolicy(
    const std::vector<StoragePolicyRef>& policies, const std::string& id, const std::string& name);

}  // namespace kpx
