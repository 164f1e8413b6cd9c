/*
 * Maps networks to and from JSON and builds the query of their list filters. Every member is
 * optional on read, with both timestamps parsed by ServiceTime and revision_number read as an int.
 * ToQuery writes the network's own keys first, then the shared page keys and tag filters.
 */
#include "connector/internal/openstack/neutron/network.h"

#include <nlohmann/json.hpp>

#include "connector/internal/openstack/keystone/query.h"
#include "connector/internal/openstack/keystone/time.h"
#include "pkg/jsonrec/record.h"

namespace neutron {

constexpr auto JsonFields(jsonrec::Tag<Network>) {
  using jsonrec::Optional;
  return jsonrec::Fields(
      Optional("id", &Network::id), Optional("name", &Network::name),
      Optional("description", &Network::description),
      Optional("admin_state_up", &Network::admin_state_up), Optional("status", &Network::status),
      Optional("subnets", &Network::subnets), Optional("tenant_id", &Network::tenant_id),
      Optional("project_id", &Network::project_id), Optional("shared", &Network::shared),
      Optional("availability_zone_hints", &Network::availability_zone_hints),
      Optional("tags", &Network::tags), Optional("revision_number", &Network::revision_number),
      Optional("created_at", &Network::created_at).With(jsonrec::Each<keystone::ServiceTime>{}),
      Optional("updated_at", &Network::updated_at).With(jsonrec::Each<keystone::ServiceTime>{}));
}

urlx::Values NetworkListOpts::ToQuery() const {
  using keystone::QueryBool;
  using keystone::QueryString;
  urlx::Values q;
  QueryString(q, "status", status);
  QueryString(q, "name", name);
  QueryString(q, "description", description);
  // admin_state_up and shared are std::optional, so an unset filter is told apart from asking for
  // false.
  QueryBool(q, "admin_state_up", admin_state_up);
  QueryString(q, "tenant_id", tenant_id);
  QueryString(q, "project_id", project_id);
  QueryBool(q, "shared", shared);
  QueryString(q, "id", id);
  page.AddTo(q);
  tag_filters.AddTo(q);
  return q;
}

}  // namespace neutron

JSONREC_DEFINE_TABLE_CODEC(neutron::Network)
