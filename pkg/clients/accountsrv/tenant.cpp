/*
 * Decodes a tenant record from the account server into TenantData, one key at a time, through the
 * ReadField helpers. A nested update lock is read only when its key is present.
 */
#include "pkg/clients/accountsrv/tenant.h"

#include <nlohmann/json.hpp>

#include "pkg/json_converter/fields.h"

namespace accountsrv {

using json_converter::ExpectObject;
using json_converter::Present;
using json_converter::ReadField;
using nlohmann::json;

// The value is not checked for being an object here; its one caller in this file runs ExpectObject
// first.
void from_json(const json& j, UpdateLock& l) {
  ReadField(j, "enabled", l.enabled);
  ReadField(j, "owner_id", l.owner_id);
}

void from_json(const json& j, TenantData& t) {
  // A body that is not an object is rejected before any field is read, under the name "tenant".
  ExpectObject(j, "tenant");
  ReadField(j, "id", t.id);
  ReadField(j, "version", t.version);
  ReadField(j, "name", t.name);
  ReadField(j, "kind", t.kind);
  ReadField(j, "customer_type", t.customer_type);
  ReadField(j, "parent_id", t.parent_id);
  ReadField(j, "customer_id", t.customer_id);
  ReadField(j, "brand_uuid", t.brand_uuid);
  ReadField(j, "brand_enabled", t.brand_enabled);
  ReadField(j, "internal_tag", t.internal_tag);
  ReadField(j, "language", t.language);
  ReadField(j, "owner_id", t.owner_id);
  ReadField(j, "default_idp_id", t.default_idp_id);
  // When the key is absent, t.update_lock keeps its defaults: disabled, with no owner. When it is
  // present, a non-object value fails with the name "update_lock" before its own keys are read.
  if (const json* v = Present(j, "update_lock")) {
    ExpectObject(*v, "update_lock");
    from_json(*v, t.update_lock);
  }
  ReadField(j, "enabled", t.enabled);
  ReadField(j, "has_children", t.has_children);
  ReadField(j, "ancestral_access", t.ancestral_access);
  ReadField(j, "created_at", t.created_at);
  ReadField(j, "updated_at", t.updated_at);
  ReadField(j, "deleted_at", t.deleted_at);
  ReadField(j, "external_operation_status", t.external_operation_status);
  ReadField(j, "pricing_mode", t.pricing_mode);
}

}  // namespace accountsrv
