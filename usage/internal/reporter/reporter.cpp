/*
 * Turns a CollectionResult into one bulk list of usage items and sends it with a single
 * UpdateUsages call. Report first validates the infra id. It then builds six partner items from
 * partnerClusterMetrics and twelve tenant items for each reported project, logs every item at
 * debug level and sends them all. The partner's share is filled in only on the primary: the
 * storage capacities less what every measured project uses, including those left out of the
 * report, with sockets and cores only when the cluster is in use.
 */
#include "usage/internal/reporter/reporter.h"

#include <fmt/format.h>

#include <limits>

#include "pkg/logcore/context.h"
#include "pkg/strx/strx.h"
#include "usage/model/sat.h"
#include "usage/model/tib.h"

namespace reporter {
namespace {

using model::AddSat;
using model::MulSat;

// Caps an unsigned value at model::kMaxCount, so that the cast to int64_t cannot turn a large byte
// count negative.
int64_t Clamp(uint64_t v) {
  return v > static_cast<uint64_t>(model::kMaxCount) ? model::kMaxCount : static_cast<int64_t>(v);
}

// An absent value reports 0. Unsigned values go through Clamp, and signed ones pass as they are.
template <class T>
int64_t OrZero(const std::optional<T>& v) {
  if (!v) return 0;
  if constexpr (std::is_unsigned_v<T>) {
    return Clamp(*v);
  } else {
    return *v;
  }
}

// What the tenants use of a capacity: the capacity less the use, 0 when the use is larger;
// absent with the capacity.
std::optional<uint64_t> Remaining(const std::optional<uint64_t>& capacity, int64_t used) {
  // Capacity 100 with use 30 leaves 70, and with use 150 it leaves 0 rather than wrapping. A use
  // of 0 or less leaves the full capacity, and an absent capacity stays absent.
  if (!capacity) return std::nullopt;
  if (used <= 0) return *capacity;
  uint64_t u = static_cast<uint64_t>(used);
  return u >= *capacity ? 0 : *capacity - u;
}

client::UsagesUpdateRequestItem Item(const std::string& infra_id, const std::string& tenant_id,
                                     const char* type, int64_t value) {
  return {.tenant_id = tenant_id, .infra_id = infra_id, .usage_type = type, .usage_value = value};
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

core::Result<uuidx::UUID> parseInfraID(const std::string& text) {
  std::string_view s = text;
  constexpr std::string_view kURN = "urn:uuid:";
  // A "urn:uuid:" prefix in any case is stripped only from 45 = 9 + 36 characters, and braces only
  // from 38. A prefix or braces around any other length are kept, and the length check below then
  // fails.
  if (s.size() == 45 && strx::EqualFold(s.substr(0, kURN.size()), kURN)) {
    s.remove_prefix(kURN.size());
  } else if (s.size() == 38 && s.front() == '{' && s.back() == '}') {
    s = s.substr(1, 36);
  }
  std::string canonical;
  if (s.size() == 32) {
    for (char c : s) {
      if (!IsHex(c)) return core::New("invalid UUID format");
    }
    // Regroups 32 hex digits as 8-4-4-4-12, e.g. 0123456789abcdef0123456789abcdef becomes
    // 01234567-89ab-cdef-0123-456789abcdef, before parsing.
    canonical = fmt::format("{}-{}-{}-{}-{}", s.substr(0, 8), s.substr(8, 4), s.substr(12, 4),
                            s.substr(16, 4), s.substr(20));
  } else if (s.size() == 36) {
    canonical = std::string(s);
  } else {
    // Reports the length of the whole input, so a 41-character urn form shows 41.
    return core::New(fmt::format("invalid UUID length: {}", text.size()));
  }
  auto id = uuidx::UUID::Parse(canonical);
  if (!id) return core::New("invalid UUID format");
  return *id;
}

std::vector<client::UsagesUpdateRequestItem> makeTenantItems(const std::string& infra_id,
                                                             const std::string& tenant_id,
                                                             const model::Usage& u) {
  // Absent server metrics report zeros. gpus sums the three tiers with AddSat, and ram_total is
  // scaled by 2^20, e.g. 2048 gives 2147483648.
  const model::ServerMetrics s = u.server_metrics.value_or(model::ServerMetrics{});
  const int64_t gpus = AddSat(AddSat(s.gpu_tier1_count, s.gpu_tier2_count), s.gpu_tier3_count);
  // Twelve items per project, which is the count Report reserves for.
  return {
      Item(infra_id, tenant_id, "zarn_velt_vcpus", s.vcpu_total),
      Item(infra_id, tenant_id, "zarn_velt_vram", MulSat(s.ram_total, int64_t{1} << 20)),
      Item(infra_id, tenant_id, "zarn_velt_vms_created", s.vm_count),
      Item(infra_id, tenant_id, "zarn_velt_windows_server_licenses", s.windows_licensed_vcpus),
      Item(infra_id, tenant_id, "zarn_velt_gpu", gpus),
      Item(infra_id, tenant_id, "zarn_velt_gpu_tier1", s.gpu_tier1_count),
      Item(infra_id, tenant_id, "zarn_velt_gpu_tier2", s.gpu_tier2_count),
      Item(infra_id, tenant_id, "zarn_velt_gpu_tier3", s.gpu_tier3_count),
      Item(infra_id, tenant_id, "zarn_velt_vpn_connections", OrZero(u.vpn_connections)),
      Item(infra_id, tenant_id, "zarn_velt_ip_addresses", OrZero(u.floating_ips)),
      Item(infra_id, tenant_id, "zarn_velt_block_storage", OrZero(u.hot_storage_bytes)),
      Item(infra_id, tenant_id, "zarn_velt_object_s3_storage", OrZero(u.cold_storage_bytes)),
  };
}

std::vector<client::UsagesUpdateRequestItem> makePartnerItems(const std::string& infra_id,
                                                              const std::string& partner_id,
                                                              const model::ClusterMetrics& p) {
  return {
      Item(infra_id, partner_id, "zarn_velt_sockets_partner", OrZero(p.sockets)),
      Item(infra_id, partner_id, "zarn_velt_cpu_cores_partner", OrZero(p.cpu_cores)),
      Item(infra_id, partner_id, "zarn_velt_object_s3_storage_partner",
           OrZero(p.cold_storage_capacity_bytes)),
      Item(infra_id, partner_id, "zarn_velt_block_storage_partner",
           OrZero(p.hot_storage_capacity_bytes)),
      Item(infra_id, partner_id, "zarn_velt_usable_cluster_storage_partner",
           model::TiBRoundedUp(p.usable_cluster_storage_bytes)),
      Item(infra_id, partner_id, "zarn_velt_vms_created_partner", OrZero(p.partner_vms)),
  };
}

model::ClusterMetrics partnerClusterMetrics(const model::ClusterMetrics& cluster,
                                            const model::Summary& summary,
                                            const std::vector<model::Usage>& projects,
                                            bool is_primary) {
  model::ClusterMetrics p;
  // A non-primary reporter returns an empty ClusterMetrics, so its partner items carry no cluster
  // values.
  if (!is_primary) return p;
  p.usable_cluster_storage_bytes = cluster.usable_cluster_storage_bytes;
  p.partner_vms = cluster.partner_vms;
  int64_t block = 0, object = 0;
  // Only positive project storage is summed. With a hot capacity of 1000 and projects using 300
  // and 200, the partner's block storage is 500.
  for (const model::Usage& u : projects) {
    if (u.hot_storage_bytes && *u.hot_storage_bytes > 0)
      block = AddSat(block, *u.hot_storage_bytes);
    if (u.cold_storage_bytes && *u.cold_storage_bytes > 0) {
      object = AddSat(object, *u.cold_storage_bytes);
    }
  }
  p.hot_storage_capacity_bytes = Remaining(cluster.hot_storage_capacity_bytes, block);
  p.cold_storage_capacity_bytes = Remaining(cluster.cold_storage_capacity_bytes, object);
  const bool hot_allocated =
      cluster.hot_storage_capacity_bytes && *cluster.hot_storage_capacity_bytes != 0;
  // Otherwise sockets and cpu_cores stay absent and report 0, so a cluster with no VMs and no hot
  // storage capacity bills no CPUs.
  if (summary.total_vms > 0 || hot_allocated) {
    p.sockets = cluster.sockets;
    p.cpu_cores = cluster.cpu_cores;
  }
  return p;
}

core::Error Report(const core::Context& ctx, const client::ZarnVeltServiceUsageReporting& api,
                   const std::string& infra_id, const std::string& partner_id, bool is_primary,
                   const model::CollectionResult& result) {
  // An invalid id fails before any item is built or sent.
  auto id = parseInfraID(infra_id);
  if (!id.ok()) {
    return core::Wrap(id.error(), fmt::format("invalid infra_id {}", strx::Quote(infra_id)));
  }
  // The tenants left out of the report still use what they use: the partner's share is the
  // cluster less every measured project.
  std::vector<model::Usage> measured = result.projects;
  measured.insert(measured.end(), result.left_out.begin(), result.left_out.end());
  std::vector<client::UsagesUpdateRequestItem> items =
      makePartnerItems(infra_id, partner_id,
                       partnerClusterMetrics(result.cluster, result.summary, measured, is_primary));
  // left_out projects feed only the partner metrics above; only result.projects get tenant items.
  items.reserve(items.size() + 12 * result.projects.size());
  for (const model::Usage& u : result.projects) {
    for (auto& item : makeTenantItems(infra_id, u.tenant_id, u)) items.push_back(std::move(item));
  }
  auto log = logcore::FromContext(ctx);
  for (const auto& item : items) {
    log.Debug("reporter: reporting usage item",
              {logcore::Str("infra_id", item.infra_id), logcore::Str("tenant_id", item.tenant_id),
               logcore::Str("usage_type", item.usage_type),
               logcore::Int("usage_value", item.usage_value)});
  }
  log.Info("reporting usage snapshot bulk",
           {logcore::Int("item_count", static_cast<int64_t>(items.size())),
            logcore::Int("project_count", static_cast<int64_t>(result.projects.size()))});
  // One call carries every item. A failure is logged, wrapped and returned, with no retry.
  auto resp = api.UpdateUsages(ctx, *id, items);
  if (!resp.ok()) {
    log.Error("failed to report usage snapshot bulk", {logcore::Err(resp.error())});
    return core::Wrap(resp.error(), "failed to report usage snapshot bulk");
  }
  log.Info("usage snapshot bulk reported successfully",
           {logcore::Int("item_count", static_cast<int64_t>(items.size()))});
  return {};
}

}  // namespace reporter
