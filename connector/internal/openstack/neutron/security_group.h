// Security groups of the networking service: the object (with its rules) and its list
// filters.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "connector/internal/openstack/neutron/list_keys.h"
#include "connector/internal/openstack/neutron/network.h"
#include "connector/internal/openstack/neutron/security_group_rule.h"
#include "pkg/jsonrec/table_codec.h"
#include "pkg/urlx/query.h"

namespace neutron {

struct SecurityGroup {
  std::string id;
  std::string name;
  std::string description;
  std::vector<SecurityGroupRule> security_group_rules;
  bool stateful = false;
  std::string tenant_id;
  std::string project_id;
  std::vector<std::string> tags;
  std::optional<Time> created_at;
  std::optional<Time> updated_at;
  friend bool operator==(const SecurityGroup&, const SecurityGroup&) = default;
};

// Filters of GET security-groups; each key is sent only when its value is set.
struct SecurityGroupListOpts {
  std::string id{};
  std::string name{};
  std::string description{};
  std::optional<bool> stateful{};
  std::string tenant_id{};
  std::string project_id{};
  PageKeys page{};
  TagFilters tag_filters{};

  urlx::Values ToQuery() const;
};

}  // namespace neutron

JSONREC_DECLARE_CODEC(neutron::SecurityGroup);
