/*
 * Maps security group rules, their list filters and their create record to and from the networking
 * service's JSON. A rule decodes through the key table below. ToQuery turns the filters into query
 * values and adds paging keys but no tag filters. ToBody validates direction, ethertype and group
 * id before it encodes the record under "security_group_rule".
 */
#include "connector/internal/openstack/neutron/security_group_rule.h"

#include <nlohmann/json.hpp>

#include "connector/internal/openstack/keystone/query.h"
#include "connector/internal/openstack/keystone/time.h"
#include "pkg/jsonrec/record.h"
#include "pkg/strx/strx.h"

namespace neutron {

using keystone::QueryInt;

using keystone::QueryString;

// Every key is optional on decode, so a rule missing a key keeps the member's default.
constexpr auto JsonFields(jsonrec::Tag<SecurityGroupRule>) {
  using jsonrec::Optional;
  return jsonrec::Fields(Optional("id", &SecurityGroupRule::id),
                         Optional("direction", &SecurityGroupRule::direction),
                         Optional("description", &SecurityGroupRule::description),
                         Optional("ethertype", &SecurityGroupRule::ethertype),
                         Optional("security_group_id", &SecurityGroupRule::security_group_id),
                         Optional("port_range_min", &SecurityGroupRule::port_range_min),
                         Optional("port_range_max", &SecurityGroupRule::port_range_max),
                         Optional("protocol", &SecurityGroupRule::protocol),
                         Optional("remote_group_id", &SecurityGroupRule::remote_group_id),
                         Optional("remote_ip_prefix", &SecurityGroupRule::remote_ip_prefix),
                         Optional("tenant_id", &SecurityGroupRule::tenant_id),
                         Optional("project_id", &SecurityGroupRule::project_id));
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
  // Only paging is appended, since these options carry no tag filters.
  page.AddTo(q);
  return q;
}

constexpr auto JsonFields(jsonrec::Tag<SecurityGroupRuleCreateOpts>) {
  using jsonrec::OmitEmpty;
  using jsonrec::Optional;
  using O = SecurityGroupRuleCreateOpts;
  // The three required members use Optional and are always written. Every other member uses
  // OmitEmpty, so a port bound of 0 or an empty protocol is left out. The test's tcp rule on port
  // 22 therefore carries both port keys, while a rule without ports would carry neither.
  return jsonrec::Fields(
      Optional("direction", &O::direction), Optional("ethertype", &O::ethertype),
      Optional("security_group_id", &O::security_group_id),
      OmitEmpty("description", &O::description), OmitEmpty("port_range_min", &O::port_range_min),
      OmitEmpty("port_range_max", &O::port_range_max), OmitEmpty("protocol", &O::protocol),
      OmitEmpty("remote_group_id", &O::remote_group_id),
      OmitEmpty("remote_ip_prefix", &O::remote_ip_prefix), OmitEmpty("project_id", &O::project_id));
}

core::Result<nlohmann::json> SecurityGroupRuleCreateOpts::ToBody() const {
  // The checks run in this order, so a bad direction is reported before a bad ethertype. An empty
  // direction equals neither word and is refused here, and Quote puts the rejected value into the
  // message.
  if (direction != "ingress" && direction != "egress") {
    return core::New("security group rule direction must be \"ingress\" or \"egress\", not " +
                     strx::Quote(direction));
  }
  // Matching is exact, so "ipv4" in lower case is refused.
  if (ethertype != "IPv4" && ethertype != "IPv6") {
    return core::New("security group rule ethertype must be \"IPv4\" or \"IPv6\", not " +
                     strx::Quote(ethertype));
  }
  // The group id is checked only for being empty, not for its form.
  if (security_group_id.empty()) return core::New("security group rule needs a security group id");
  return nlohmann::json{{"security_group_rule", jsonrec::Encode<nlohmann::json>(*this)}};
}

}  // namespace neutron

// Defines the SecurityGroupRule codec from the key table above.
JSONREC_DEFINE_TABLE_CODEC(neutron::SecurityGroupRule)
