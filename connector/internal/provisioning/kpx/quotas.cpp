/*
 * Checks a tenant's quota request and writes it to the compute, network and block-storage services
 * through the hub, wrapping each service failure with the area that failed. Validate and
 * UpdateNetworkQuotas share checkNetworkQuotas, so a network limit the service would refuse is
 * caught before anything is sent. ConfigureStorageQuotas lists the volume types first and builds
 * one update that covers all of them. GetComputeQuotaUsage reads what the project already holds,
 * and ResolveDefaultStoragePolicy picks the configured policy from a given list by id or by name.
 */
#include "connector/internal/provisioning/kpx/quotas.h"

#include <cstdint>
#include <limits>

#include "connector/internal/openstack/sdi/compute_flavors.h"
#include "connector/internal/provisioning/kpx/codes.h"
#include "pkg/errorx/errorx.h"
#include "pkg/strx/strx.h"

namespace kpx {

// One shared value that ResolveDefaultStoragePolicy returns as it is, so the test matches it with
// ErrorIs rather than by text.
const core::Error kStoragePolicyNotConfigured = core::New("storage policy is not configured");

namespace {

// The network service keeps its quotas as 32-bit numbers; a larger value sent as it is would be
// refused, and one cut to 32 bits would set another limit (2^32 + 5 becomes 5, 2^63 - 1
// becomes -1: unlimited).
constexpr int64_t kMaxNetworkQuota = std::numeric_limits<int32_t>::max();

// Only the upper bound is checked here; values below -1 are Validate's concern. Floating IPs are
// checked first, so when both counts are too large only the floating IP error is returned. For
// example, 2147483647 passes and 2147483648 fails.
core::Error checkNetworkQuotas(int64_t floating_ips, int64_t ipsec_site_connections) {
  if (floating_ips > kMaxNetworkQuota) {
    return errorx::Errorf("invalid floating IP count: {} (the network service takes at most {})",
                          floating_ips, kMaxNetworkQuota);
  }
  if (ipsec_site_connections > kMaxNetworkQuota) {
    return errorx::Errorf("invalid VPN connection count: {} (the network service takes at most {})",
                          ipsec_site_connections, kMaxNetworkQuota);
  }
  return {};
}

}  // namespace

// -1 passes every check, so {-1,-1,-1,-1,-1,-1} is valid. For {4,-2,-5,0,0,-9} the memory check is
// the first to fail, and only "invalid memory: -2 MB" is reported.
core::Error Quotas::Validate() const {
  if (vcpu_count < -1) return errorx::Errorf("invalid vCPU count: {}", vcpu_count);
  if (memory_mb < -1) return errorx::Errorf("invalid memory: {} MB", memory_mb);
  if (storage_gb < -1) return errorx::Errorf("invalid storage: {} GB", storage_gb);
  if (hot_storage_gb < -1) return errorx::Errorf("invalid hot storage: {} GB", hot_storage_gb);
  if (floating_ip_count < -1)
    return errorx::Errorf("invalid floating IP count: {}", floating_ip_count);
  if (vpn_connection_count < -1) {
    return errorx::Errorf("invalid VPN connection count: {}", vpn_connection_count);
  }
  // Checked before anything is changed: the quota step comes after the tenant's project.
  return checkNetworkQuotas(floating_ip_count, vpn_connection_count);
}

// Only the error of the update is kept. The quota set the service returns is dropped.
core::Error UpdateComputeQuotas(const core::Context& ctx, const openstack::Hub& hub,
                                const std::string& project_id, int64_t cores, int64_t ram_mb) {
  nova::QuotaUpdateOpts opts;
  opts.cores = cores;
  opts.ram = ram_mb;
  return core::Wrap(hub.Nova().QuotaSets().Update(ctx, project_id, opts).error(),
                    "failed to update compute quotas");
}

core::Error UpdateNetworkQuotas(const core::Context& ctx, const openstack::Hub& hub,
                                const std::string& project_id, int64_t floating_ips,
                                int64_t ipsec_site_connections) {
  // This must run before the casts below. Because the check has passed, the int conversion never
  // changes a value, and -1 stays -1 (unlimited).
  if (core::Error err = checkNetworkQuotas(floating_ips, ipsec_site_connections)) {
    return core::Wrap(err, "failed to update network quotas");
  }
  sdi::NetworkQuotaUpdateOpts opts;
  opts.floating_ip = static_cast<int>(floating_ips);
  opts.ip_sec_site_connection = static_cast<int>(ipsec_site_connections);
  return core::Wrap(hub.Neutron().Quotas().Update(ctx, project_id, opts).error(),
                    "failed to update network quotas");
}

core::Error ConfigureStorageQuotas(const core::Context& ctx, const openstack::Hub& hub,
                                   const std::string& project_id,
                                   const std::string& storage_policy_id, int64_t hot_storage_gb) {
  const auto cinder = hub.Cinder();
  // Every type this listing returns gets its own per-type entries below, so types not returned
  // here get no entries.
  auto types = cinder.VolumeTypes().List(ctx, {.is_public = "none"});
  if (!types.ok()) return core::Wrap(types.error(), "failed to list volume types");
  sdi::QuotaSetUpdateOpts opts;
  opts.gigabytes = hot_storage_gb;
  // The keys use type names, while the id only picks the policy's type. With types "fast" (the
  // policy) and "slow" and 100 GB, this gives gigabytes_fast=100, volumes_fast=-1,
  // gigabytes_slow=0 and volumes_slow=0. If no type has the policy id, every type gets 0 and 0.
  for (const auto& t : *types) {
    const bool ours = t.id == storage_policy_id;
    opts.extra["gigabytes_" + t.name] = ours ? hot_storage_gb : 0;
    opts.extra["volumes_" + t.name] = ours ? -1 : 0;
  }
  return core::Wrap(cinder.QuotaSets().Update(ctx, project_id, opts).error(),
                    "failed to update storage quotas");
}

// Returns (cores, RAM in MiB), each as in_use + reserved, so capacity held by reservations counts
// as used.
core::Result<std::pair<int64_t, int64_t>> GetComputeQuotaUsage(const core::Context& ctx,
                                                               const openstack::Hub& hub,
                                                               const std::string& project_id) {
  auto d = hub.Nova().QuotaSets().GetDetail(ctx, project_id);
  if (!d.ok()) return core::Wrap(d.error(), "failed to get compute quota detail");
  return std::pair<int64_t, int64_t>{d->cores.in_use + d->cores.reserved,
                                     d->ram.in_use + d->ram.reserved};
}

// When an id is given, only the id is searched: a name given alongside it is ignored, even if the
// id is missing ("sp9" with "gold" fails). On duplicates the first match in list order wins. An
// empty list fails for any id or name.
core::Result<StoragePolicyRef> ResolveDefaultStoragePolicy(
    const std::vector<StoragePolicyRef>& policies, const std::string& id, const std::string& name) {
  if (!id.empty()) {
    for (const auto& p : policies) {
      if (p.id == id) return p;
    }
    return zvcerr::ZarnVeltConnectorError::Wrap(
        kStoragePolicyNotFound, errorx::Errorf("storage policy with id {} not found", id));
  }
  if (!name.empty()) {
    for (const auto& p : policies) {
      if (p.name == name) return p;
    }
    return zvcerr::ZarnVeltConnectorError::Wrap(
        kStoragePolicyNotFound,
        errorx::Errorf("storage policy with name {} not found", strx::Quote(name)));
  }
  return kStoragePolicyNotConfigured;
}

}  // namespace kpx
