/*
 * Maps floating IPs to and from JSON and builds the query of their list filters. Every member is
 * optional on read, and the two timestamps go through ServiceTime, so they accept the identity
 * service's time forms. ToQuery adds the IP's own filters, then the shared page keys and tag
 * filters.
 */
#include "connector/internal/openstack/neutron/floating_ip.h"

#include <nlohmann/json.hpp>

#include "connector/internal/openstack/keystone/query.h"
#include "connector/internal/openstack/keystone/time.h"
#include "pkg/jsonrec/record.h"

namespace neutron {

using keystone::QueryString;

constexpr auto JsonFields(jsonrec::Tag<FloatingIP>) {
  using jsonrec::Optional;
  return jsonrec::Fields(
      Optional("id", &FloatingIP::id), Optional("description", &FloatingIP::description),
      Optional("floating_network_id", &FloatingIP::floating_network_id),
      Optional("floating_ip_address", &FloatingIP::floating_ip_address),
      Optional("port_id", &FloatingIP::port_id),
      Optional("fixed_ip_address", &FloatingIP::fixed_ip_address),
      Optional("tenant_id", &FloatingIP::tenant_id),
      Optional("project_id", &FloatingIP::project_id), Optional("status", &FloatingIP::status),
      Optional("router_id", &FloatingIP::router_id), Optional("tags", &FloatingIP::tags),
      Optional("created_at", &FloatingIP::created_at).With(jsonrec::Each<keystone::ServiceTime>{}),
      Optional("updated_at", &FloatingIP::updated_at).With(jsonrec::Each<keystone::ServiceTime>{}));
}

urlx::Values FloatingIPListOpts::ToQuery() const {
  urlx::Values q;
  QueryString(q, "id", id);
  QueryString(q, "description", description);
  QueryString(q, "floating_network_id", floating_network_id);
  QueryString(q, "port_id", port_id);
  QueryString(q, "fixed_ip_address", fixed_ip_address);
  QueryString(q, "floating_ip_address", floating_ip_address);
  QueryString(q, "tenant_id", tenant_id);
  QueryString(q, "project_id", project_id);
  QueryString(q, "router_id", router_id);
  QueryString(q, "status", status);
  // Page keys and tag filters go last, after the IP's own filters, and each helper adds only the
  // keys that are set.
  page.AddTo(q);
  tag_filters.AddTo(q);
  return q;
}

}  // namespace neutron

JSONREC_DEFINE_TABLE_CODEC(neutron::FloatingIP)
