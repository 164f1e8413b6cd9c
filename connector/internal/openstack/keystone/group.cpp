/*
 * Maps the identity service's group JSON to Group and back through jsonrec field tables, builds
 * the group create body and writes GroupListOpts as query keys.
 */
#include "connector/internal/openstack/keystone/group.h"

#include <nlohmann/json.hpp>

#include "connector/internal/openstack/keystone/create_body.h"
#include "connector/internal/openstack/keystone/query.h"
#include "pkg/jsonrec/record.h"

namespace keystone {

constexpr auto JsonFields(jsonrec::Tag<Group>) {
  using jsonrec::Optional;
  return jsonrec::Fields(Optional("id", &Group::id), Optional("name", &Group::name),
                         Optional("description", &Group::description),
                         Optional("domain_id", &Group::domain_id),
                         Optional("links", &Group::links).With(LinksCodec{}));
}

// Empty members are left out: GroupCreateOpts{"admins", "", "d1"} gives
// {"group":{"domain_id":"d1","name":"admins"}}.
constexpr auto JsonFields(jsonrec::Tag<GroupCreateOpts>) {
  using jsonrec::OmitEmpty;
  using G = GroupCreateOpts;
  return jsonrec::Fields(OmitEmpty("name", &G::name), OmitEmpty("description", &G::description),
                         OmitEmpty("domain_id", &G::domain_id));
}

core::Result<nlohmann::json> GroupCreateOpts::ToBody() const { return CreateBody("group", *this); }

urlx::Values GroupListOpts::ToQuery() const {
  urlx::Values q;
  // Values are percent-encoded by Encode, so the name "a&b" is sent as a%26b.
  QueryString(q, "domain_id", domain_id);
  QueryString(q, "name", name);
  return q;
}

}  // namespace keystone

JSONREC_DEFINE_TABLE_CODEC(keystone::Group)
