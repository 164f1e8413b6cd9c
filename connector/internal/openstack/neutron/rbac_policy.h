// RBAC policies of the networking service (who may use a network or a QoS policy of another
// project): the object, its list filters and its create record.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "connector/internal/openstack/neutron/list_keys.h"
#include "pkg/core/result.h"
#include "pkg/jsonrec/table_codec.h"
#include "pkg/urlx/query.h"

namespace neutron {

struct RBACPolicy {
  std::string id;
  std::string action;       // "access_as_shared", "access_as_external"
  std::string object_type;  // "network", "qos_policy", ...
  std::string object_id;
  std::string target_tenant;
  std::string tenant_id;
  std::string project_id;
  std::vector<std::string> tags;
  friend bool operator==(const RBACPolicy&, const RBACPolicy&) = default;
};

// Filters of GET rbac-policies; each key is sent only when its value is set.
struct RBACPolicyListOpts {
  std::string target_tenant{};
  std::string object_type{};
  std::string object_id{};
  std::string action{};
  std::string tenant_id{};
  std::string project_id{};
  PageKeys page{};
  TagFilters tag_filters{};

  urlx::Values ToQuery() const;
};

struct RBACPolicyCreateOpts {
  // All four required.
  std::string action{};
  std::string object_type{};
  std::string target_tenant{};
  std::string object_id{};
  // The owner of the policy, sent when set. A token without a project (the domain hub's) must
  // name it: the service refuses the create otherwise.
  std::string project_id{};

  // {"rbac_policy": {...}}; a missing member of the four is refused, naming it.
  core::Result<nlohmann::json> ToBody() const;
};

}  // namespace neutron

JSONREC_DECLARE_CODEC(neutron::RBACPolicy);
