#include "connector/internal/openstack/neutron/floating_ip.h"

#include <nlohmann/json.hpp>

#include "connector/internal/openstack/keystone/fields.h"

namespace neutron {

using keystone::QueryString;
using keystone::StringMember;

void from_json(const nlohmann::json& j, FloatingIP& f) {
  f.id = StringMember(j, "id");
  f.description = StringMember(j, "description");
  f.floating_network_id = StringMember(j, "floating_network_id");
  f.floating_ip_address = StringMember(j, "floating_ip_address");
  f.port_id = StringMember(j, "port_id");
  f.fixed_ip_address = StringMember(j, "fixed_ip_address");
  f.tenant_id = StringMember(j, "tenant_id");
  f.project_id = StringMember(j, "project_id");
  f.status = StringMember(j, "status");
  f.router_id = StringMember(j, "router_id");
  f.tags = keystone::StringListMember(j, "tags");
  f.created_at = keystone::TimeMember(j, "created_at");
  f.updated_at = keystone::TimeMember(j, "updated_at");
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
  page.AddTo(q);
  tag_filters.AddTo(q);
  return q;
}

}  // namespace neutron
