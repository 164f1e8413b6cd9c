/*
 * Lists the JSON members of a role, each one optional, with its links read through LinksCodec. It
 * also turns the domain and name list filters into query keys.
 */
#include "connector/internal/openstack/keystone/role.h"

#include <nlohmann/json.hpp>

#include "connector/internal/openstack/keystone/query.h"
#include "pkg/jsonrec/record.h"

namespace keystone {

constexpr auto JsonFields(jsonrec::Tag<Role>) {
  using jsonrec::Optional;
  return jsonrec::Fields(Optional("id", &Role::id), Optional("name", &Role::name),
                         Optional("domain_id", &Role::domain_id),
                         Optional("links", &Role::links).With(LinksCodec{}));
}

urlx::Values RoleListOpts::ToQuery() const {
  urlx::Values q;
  QueryString(q, "domain_id", domain_id);
  QueryString(q, "name", name);
  return q;
}

}  // namespace keystone

JSONREC_DEFINE_TABLE_CODEC(keystone::Role)
