// Security group rules of the networking service: the object, its list filters and its
// create record.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "connector/internal/openstack/neutron/list_keys.h"
#include "pkg/core/result.h"
#include "pkg/jsonrec/table_codec.h"
#include "pkg/urlx/query.h"

namespace neutron {

struct SecurityGroupRule {
  std::string id;
  std::string direction;  // "ingress" or "egress"
  std::string description;
  std::string ethertype;  // "IPv4" or "IPv6"
  std::string security_group_id;
  int port_range_min = 0;  // 0: none (the service writes null)
  int port_range_max = 0;
  std::string protocol;
  std::string remote_group_id;
  std::string remote_ip_prefix;
  std::string tenant_id;
  std::string project_id;
  friend bool operator==(const SecurityGroupRule&, const SecurityGroupRule&) = default;
};

// Filters of GET security-group-rules; each key is sent only when its value is set.
struct SecurityGroupRuleListOpts {
  std::string direction{};
  std::string ethertype{};
  std::string id{};
  std::string description{};
  int port_range_max = 0;
  int port_range_min = 0;
  std::string protocol{};
  std::string remote_group_id{};
  std::string remote_ip_prefix{};
  std::string security_group_id{};
  std::string tenant_id{};
  std::string project_id{};
  PageKeys page{};

  urlx::Values ToQuery() const;
};

struct SecurityGroupRuleCreateOpts {
  std::string direction{};          // required: "ingress" or "egress"
  std::string ethertype{};          // required: "IPv4" or "IPv6"
  std::string security_group_id{};  // required
  std::string description{};
  int port_range_min = 0;
  int port_range_max = 0;
  std::string protocol{};
  std::string remote_group_id{};
  std::string remote_ip_prefix{};
  std::string project_id{};

  // {"security_group_rule": {...}} with the members that are set; a missing or unknown
  // direction or ethertype, or a missing security group id, is refused.
  core::Result<nlohmann::json> ToBody() const;
};

}  // namespace neutron

JSONREC_DECLARE_CODEC(neutron::SecurityGroupRule);
