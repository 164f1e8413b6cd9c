#include "connector/internal/openstack/neutron/port.h"

#include <nlohmann/json.hpp>

#include "connector/internal/openstack/keystone/fields.h"

namespace neutron {

using keystone::QueryString;
using keystone::StringMember;

bool Port::IsRouterInterface() const {
  return device_owner == kOwnerRouterInterface ||
         device_owner == kOwnerRouterInterfaceDistributed ||
         device_owner == kOwnerRouterInterfaceHA;
}

void from_json(const nlohmann::json& j, Port& p) {
  p.id = StringMember(j, "id");
  p.name = StringMember(j, "name");
  p.description = StringMember(j, "description");
  p.network_id = StringMember(j, "network_id");
  p.device_id = StringMember(j, "device_id");
  p.device_owner = StringMember(j, "device_owner");
  p.mac_address = StringMember(j, "mac_address");
  p.fixed_ips.clear();
  auto ips = j.find("fixed_ips");
  if (ips != j.end() && ips->is_array()) {
    for (const auto& ip : *ips) {
      if (!ip.is_object()) continue;
      p.fixed_ips.push_back({StringMember(ip, "subnet_id"), StringMember(ip, "ip_address")});
    }
  }
  p.admin_state_up = keystone::BoolMember(j, "admin_state_up");
  p.status = StringMember(j, "status");
  p.tenant_id = StringMember(j, "tenant_id");
  p.project_id = StringMember(j, "project_id");
  p.tags = keystone::StringListMember(j, "tags");
  p.created_at = keystone::TimeMember(j, "created_at");
  p.updated_at = keystone::TimeMember(j, "updated_at");
}

urlx::Values PortListOpts::ToQuery() const {
  urlx::Values q;
  QueryString(q, "id", id);
  QueryString(q, "name", name);
  QueryString(q, "network_id", network_id);
  QueryString(q, "device_id", device_id);
  QueryString(q, "device_owner", device_owner);
  QueryString(q, "mac_address", mac_address);
  QueryString(q, "tenant_id", tenant_id);
  QueryString(q, "project_id", project_id);
  QueryString(q, "status", status);
  page.AddTo(q);
  tag_filters.AddTo(q);
  return q;
}

}  // namespace neutron
