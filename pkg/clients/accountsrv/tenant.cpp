#include "pkg/clients/accountsrv/tenant.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "pkg/json_converter/rfc3339.h"
#include "pkg/strx/strx.h"

namespace accountsrv {
namespace {

using nlohmann::json;

// The value of `key` when the object has it and it is not null.
const json* Present(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

template <class T>
void Read(const json& j, const char* key, T& out) {
  if (const json* v = Present(j, key)) v->get_to(out);
}

void ReadUUID(const json& j, const char* key, uuidx::UUID& out) {
  const json* v = Present(j, key);
  if (v == nullptr) return;
  const std::string text = v->get<std::string>();
  auto id = uuidx::UUID::Parse(text);
  if (!id) throw std::invalid_argument(std::string(key) + ": invalid UUID " + strx::Quote(text));
  out = *id;
}

void ReadUUID(const json& j, const char* key, std::optional<uuidx::UUID>& out) {
  if (Present(j, key) == nullptr) return;
  uuidx::UUID id;
  ReadUUID(j, key, id);
  out = id;
}

void ReadTime(const json& j, const char* key, TimePoint& out) {
  const json* v = Present(j, key);
  if (v == nullptr) return;
  auto t = json_converter::ParseRFC3339(v->get<std::string>());
  if (!t.ok()) throw std::invalid_argument(std::string(key) + ": " + t.error().text());
  out = *t;
}

void ReadTime(const json& j, const char* key, std::optional<TimePoint>& out) {
  if (Present(j, key) == nullptr) return;
  TimePoint t;
  ReadTime(j, key, t);
  out = t;
}

}  // namespace

void from_json(const json& j, UpdateLock& l) {
  Read(j, "enabled", l.enabled);
  ReadUUID(j, "owner_id", l.owner_id);
}

void from_json(const json& j, TenantData& t) {
  if (!j.is_object()) throw std::invalid_argument("tenant is not a JSON object");
  ReadUUID(j, "id", t.id);
  Read(j, "version", t.version);
  Read(j, "name", t.name);
  Read(j, "kind", t.kind);
  Read(j, "customer_type", t.customer_type);
  ReadUUID(j, "parent_id", t.parent_id);
  Read(j, "customer_id", t.customer_id);
  ReadUUID(j, "brand_uuid", t.brand_uuid);
  Read(j, "brand_enabled", t.brand_enabled);
  Read(j, "internal_tag", t.internal_tag);
  Read(j, "language", t.language);
  ReadUUID(j, "owner_id", t.owner_id);
  ReadUUID(j, "default_idp_id", t.default_idp_id);
  if (const json* v = Present(j, "update_lock")) {
    if (!v->is_object()) throw std::invalid_argument("update_lock is not a JSON object");
    from_json(*v, t.update_lock);
  }
  Read(j, "enabled", t.enabled);
  Read(j, "has_children", t.has_children);
  Read(j, "ancestral_access", t.ancestral_access);
  ReadTime(j, "created_at", t.created_at);
  ReadTime(j, "updated_at", t.updated_at);
  ReadTime(j, "deleted_at", t.deleted_at);
  Read(j, "external_operation_status", t.external_operation_status);
  Read(j, "pricing_mode", t.pricing_mode);
}

}  // namespace accountsrv
