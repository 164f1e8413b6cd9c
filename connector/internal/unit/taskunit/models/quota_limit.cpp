/*
 * Turns decoded offering limits into the cluster's quota record, and reads a limit list out of a
 * JSON object. Item decoding goes through LimitListCodec, so a null item becomes a limit that is
 * off.
 */
#include "connector/internal/unit/taskunit/models/quota_limit.h"

#include <nlohmann/json.hpp>

#include "connector/internal/unit/taskunit/models/limit_list_codec.h"

namespace models {
namespace {

constexpr int64_t kMiB = int64_t{1} << 20;
constexpr int64_t kGiB = int64_t{1} << 30;

// A value of -1 marks unlimited and passes through unchanged. Other values divide with truncation:
// 8589934592 bytes / kMiB gives 8192 MiB, and -2 / kGiB gives 0.
int64_t FromBytes(int64_t bytes, int64_t unit) { return bytes == -1 ? -1 : bytes / unit; }

}  // namespace

kpx::Quotas QuotasFromLimits(const std::vector<QuotaLimit>& limits) {
  kpx::Quotas q;
  for (const QuotaLimit& l : limits) {
    // Status 0 skips the limit, so an earlier limit of the same name that is on keeps its value.
    if (l.status == 0) continue;
    if (l.usage_name == "zarn_velt_vcpus") {
      q.vcpu_count = l.value;
    } else if (l.usage_name == "zarn_velt_vram") {
      q.memory_mb = FromBytes(l.value, kMiB);
    } else if (l.usage_name == "zarn_velt_object_s3_storage") {
      q.storage_gb = FromBytes(l.value, kGiB);
    } else if (l.usage_name == "zarn_velt_block_storage") {
      q.hot_storage_gb = FromBytes(l.value, kGiB);
    } else if (l.usage_name == "zarn_velt_ip_addresses") {
      q.floating_ip_count = l.value;
    } else if (l.usage_name == "zarn_velt_vpn_connections") {
      q.vpn_connection_count = l.value;
    }
  }
  return q;
}

core::Result<std::vector<QuotaLimit>> ReadLimits(const nlohmann::ordered_json& j, const char* key) {
  std::vector<QuotaLimit> limits;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return limits;
  if (core::Error err = LimitListCodec{}.Decode(*it, limits)) return jsonrec::AtKey(err, key);
  return limits;
}

}  // namespace models
