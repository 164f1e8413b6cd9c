// A tenant of the account server: the JSON record of one partner, customer or other unit of
// the cloud's tenant hierarchy.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "pkg/jsonrec/field.h"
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

constexpr auto JsonFields(jsonrec::Tag<UpdateLock>) {
  return jsonrec::Fields(jsonrec::Optional("enabled", &UpdateLock::enabled),
                         jsonrec::Optional("owner_id", &UpdateLock::owner_id));
}

constexpr auto JsonFields(jsonrec::Tag<TenantData>) {
  using jsonrec::Optional;
  using T = TenantData;
  return jsonrec::Fields(
      Optional("id", &T::id), Optional("version", &T::version), Optional("name", &T::name),
      Optional("kind", &T::kind), Optional("customer_type", &T::customer_type),
      Optional("parent_id", &T::parent_id), Optional("customer_id", &T::customer_id),
      Optional("brand_uuid", &T::brand_uuid), Optional("brand_enabled", &T::brand_enabled),
      Optional("internal_tag", &T::internal_tag), Optional("language", &T::language),
      Optional("owner_id", &T::owner_id), Optional("default_idp_id", &T::default_idp_id),
      Optional("update_lock", &T::update_lock), Optional("enabled", &T::enabled),
      Optional("has_children", &T::has_children),
      Optional("ancestral_access", &T::ancestral_access), Optional("created_at", &T::created_at),
      Optional("updated_at", &T::updated_at), Optional("deleted_at", &T::deleted_at),
      Optional("external_operation_status", &T::external_operation_status),
      Optional("pricing_mode", &T::pricing_mode));
}

}  // namespace accountsrv
