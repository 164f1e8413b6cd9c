// Quota limits: the offering item limits a tenant task carries, and the cluster quota record
// they become.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "connector/internal/provisioning/kpx/quotas.h"
#include "pkg/core/result.h"
#include "pkg/jsonrec/field.h"

namespace models {

// One offering item limit.
struct QuotaLimit {
  std::string usage_name;
  int64_t value = 0;   // -1: unlimited
  int64_t status = 0;  // 0: the item is off
};
constexpr auto JsonFields(jsonrec::Tag<QuotaLimit>) {
  return jsonrec::Fields(jsonrec::Optional("usage_name", &QuotaLimit::usage_name),
                         jsonrec::Optional("value", &QuotaLimit::value),
                         jsonrec::Optional("status", &QuotaLimit::status));
}

// The six quotas, 0 unless a limit that is on sets them; a later limit of the same name wins.
// Byte values become MiB (memory) or GiB (storage), rounded toward zero; -1 stays -1.
kpx::Quotas QuotasFromLimits(const std::vector<QuotaLimit>& limits);

// The array of limits under `key` of the object `j`; missing or null reads as none, a null item
// as a limit that is off. An error names the key of the value of another type.
core::Result<std::vector<QuotaLimit>> ReadLimits(const nlohmann::ordered_json& j, const char* key);

}  // namespace models
