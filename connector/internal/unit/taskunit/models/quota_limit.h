// Quota limits: the offering item limits a tenant task carries, and the cluster quota record
// they become.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "connector/internal/provisioning/kpx/quotas.h"

namespace models {

// One offering item limit.
struct QuotaLimit {
  std::string usage_name;
  int64_t value = 0;   // -1: unlimited
  int64_t status = 0;  // 0: the item is off
};

// The six quotas, 0 unless a limit that is on sets them; a later limit of the same name wins.
// Byte values become MiB (memory) or GiB (storage), rounded toward zero; -1 stays -1.
kpx::Quotas QuotasFromLimits(const std::vector<QuotaLimit>& limits);

// Reads an array of limits; null reads as none. Throws on a value of another type.
void from_json(const nlohmann::ordered_json& j, QuotaLimit& limit);
std::vector<QuotaLimit> ReadLimits(const nlohmann::ordered_json& j, const char* key);

}  // namespace models
