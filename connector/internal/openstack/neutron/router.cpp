#include "connector/internal/openstack/neutron/router.h"

#include <nlohmann/json.hpp>

#include "connector/internal/openstack/keystone/fields.h"

namespace neutron {

using keystone::QueryString;
using keystone::StringMember;

void from_json(const nlohmann::json& j, Router& r) {
  r.id = StringMember(j, "id");
  r.name = StringMember(j, "name");
  r.description = StringMember(j, "description");
  r.admin_state_up = keystone::BoolMember(j, "admin_state_up");
  r.status = StringMember(j, "status");
  r.gateway_network_id.clear();
  auto gw = j.find("external_gateway_info");
  if (gw != j.end() && gw->is_object()) r.gateway_network_id = StringMember(*gw, "network_id");
  r.tenant_id = StringMember(j, "tenant_id");
  r.project_id = StringMember(j, "project_id");
  r.tags = keystone::StringListMember(j, "tags");
  r.created_at = keystone::TimeMember(j, "created_at");
  r.updated_at = keystone::TimeMember(j, "updated_at");
}

urlx::Values RouterListOpts::ToQuery() const {
  urlx::Values q;
  QueryString(q, "id", id);
  QueryString(q, "name", name);
  QueryString(q, "description", description);
  QueryString(q, "tenant_id", tenant_id);
  QueryString(q, "project_id", project_id);
  QueryString(q, "status", status);
  page.AddTo(q);
  tag_filters.AddTo(q);
  return q;
}

core::Result<nlohmann::json> RouterInterfaceOpts::ToBody() const {
  if (port_id.empty() == subnet_id.empty()) {
    return core::New("a router interface is named by its port or its subnet, not both");
  }
  if (!port_id.empty()) return nlohmann::json{{"port_id", port_id}};
  return nlohmann::json{{"subnet_id", subnet_id}};
}

}  // namespace neutron
