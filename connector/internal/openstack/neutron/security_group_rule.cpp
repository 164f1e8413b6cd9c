#include "connector/internal/openstack/neutron/security_group_rule.h"

#include <nlohmann/json.hpp>

#include "connector/internal/openstack/keystone/fields.h"
#include "connector/internal/openstack/neutron/fields.h"
#include "pkg/strx/strx.h"

namespace neutron {

using keystone::PutString;
using keystone::QueryString;
using keystone::StringMember;

void from_json(const nlohmann::json& j, SecurityGroupRule& r) {
  r.id = StringMember(j, "id");
  r.direction = StringMember(j, "direction");
  r.description = StringMember(j, "description");
  r.ethertype = StringMember(j, "ethertype");
  r.security_group_id = StringMember(j, "security_group_id");
  r.port_range_min = IntMember(j, "port_range_min");
  r.port_range_max = IntMember(j, "port_range_max");
  r.protocol = StringMember(j, "protocol");
  r.remote_group_id = StringMember(j, "remote_group_id");
  r.remote_ip_prefix = StringMember(j, "remote_ip_prefix");
  r.tenant_id = StringMember(j, "tenant_id");
  r.project_id = StringMember(j, "project_id");
}

urlx::Values SecurityGroupRuleListOpts::ToQuery() const {
  urlx::Values q;
  QueryString(q, "direction", direction);
  QueryString(q, "ethertype", ethertype);
  QueryString(q, "id", id);
  QueryString(q, "description", description);
  QueryInt(q, "port_range_max", port_range_max);
  QueryInt(q, "port_range_min", port_range_min);
  QueryString(q, "protocol", protocol);
  QueryString(q, "remote_group_id", remote_group_id);
  QueryString(q, "remote_ip_prefix", remote_ip_prefix);
  QueryString(q, "security_group_id", security_group_id);
  QueryString(q, "tenant_id", tenant_id);
  QueryString(q, "project_id", project_id);
  page.AddTo(q);
  return q;
}

core::Result<nlohmann::json> SecurityGroupRuleCreateOpts::ToBody() const {
  if (direction != "ingress" && direction != "egress") {
    return core::New("security group rule direction must be \"ingress\" or \"egress\", not " +
                     strx::Quote(direction));
  }
  if (ethertype != "IPv4" && ethertype != "IPv6") {
    return core::New("security group rule ethertype must be \"IPv4\" or \"IPv6\", not " +
                     strx::Quote(ethertype));
  }
  if (security_group_id.empty()) return core::New("security group rule needs a security group id");
  nlohmann::json r = nlohmann::json::object();
  r["direction"] = direction;
  r["ethertype"] = ethertype;
  r["security_group_id"] = security_group_id;
  PutString(r, "description", description);
  PutInt(r, "port_range_min", port_range_min);
  PutInt(r, "port_range_max", port_range_max);
  PutString(r, "protocol", protocol);
  PutString(r, "remote_group_id", remote_group_id);
  PutString(r, "remote_ip_prefix", remote_ip_prefix);
  PutString(r, "project_id", project_id);
  return nlohmann::json{{"security_group_rule", std::move(r)}};
}

}  // namespace neutron
