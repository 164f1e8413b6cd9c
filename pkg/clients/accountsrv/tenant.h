// A tenant of the account server: the JSON record of one partner, customer or other unit of
// the cloud's tenant hierarchy.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "pkg/uuidx/uuid.h"

namespace accountsrv {

// Texts of the account server, kept as they come.
using TenantKind = std::string;
using CustomerType = std::string;
using ExternalOperationStatus = std::string;

using TimePoint = std::chrono::system_clock::time_point;

struct UpdateLock {
  bool enabled = false;
  std::optional<uuidx::UUID> owner_id;
};

// Keys the body lacks keep their zero values, as do keys whose value is null; unknown keys are
// ignored. A value of the wrong type fails the decoding.
struct TenantData {
  uuidx::UUID id;
  int64_t version = 0;
  std::string name;
  TenantKind kind;
  CustomerType customer_type;
  uuidx::UUID parent_id;
  std::string customer_id;
  uuidx::UUID brand_uuid;
  bool brand_enabled = false;
  std::string internal_tag;
  std::string language;
  std::optional<uuidx::UUID> owner_id;
  uuidx::UUID default_idp_id;
  UpdateLock update_lock;
  bool enabled = false;
  bool has_children = false;
  bool ancestral_access = false;
  TimePoint created_at;
  TimePoint updated_at;
  std::optional<TimePoint> deleted_at;
  ExternalOperationStatus external_operation_status;
  std::string pricing_mode;
};

void from_json(const nlohmann::json& j, UpdateLock& l);
void from_json(const nlohmann::json& j, TenantData& t);

}  // namespace accountsrv
