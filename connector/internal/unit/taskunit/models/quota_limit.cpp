#include "connector/internal/unit/taskunit/models/quota_limit.h"

#include <nlohmann/json.hpp>

#include "pkg/json_converter/fields.h"

namespace models {
namespace {

constexpr int64_t kMiB = int64_t{1} << 20;
constexpr int64_t kGiB = int64_t{1} << 30;

int64_t FromBytes(int64_t bytes, int64_t unit) { return bytes == -1 ? -1 : bytes / unit; }

}  // namespace

kpx::Quotas QuotasFromLimits(const std::vector<QuotaLimit>& limits) {
  kpx::Quotas q;
  for (const QuotaLimit& l : limits) {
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

void from_json(const nlohmann::ordered_json& j, QuotaLimit& limit) {
  if (j.is_null()) return;
  json_converter::ExpectObject(j, "quota limit");
  json_converter::ReadField(j, "usage_name", limit.usage_name);
  json_converter::ReadInt(j, "value", limit.value);
  json_converter::ReadInt(j, "status", limit.status);
}

std::vector<QuotaLimit> ReadLimits(const nlohmann::ordered_json& j, const char* key) {
  std::vector<QuotaLimit> limits;
  const nlohmann::ordered_json* list = json_converter::Present(j, key);
  if (list == nullptr) return limits;
  if (!list->is_array()) {
    throw std::invalid_argument(std::string("cannot decode JSON ") + list->type_name() + " in \"" +
                                key + "\" into a list of quota limits");
  }
  limits.reserve(list->size());
  for (const auto& item : *list) limits.push_back(item.get<QuotaLimit>());
  return limits;
}

}  // namespace models
