// QoS policies of the networking service: the object, its list filters, its create and its
// update records.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "connector/internal/openstack/neutron/list_keys.h"
#include "connector/internal/openstack/neutron/network.h"
#include "pkg/jsonrec/table_codec.h"
#include "pkg/urlx/query.h"

namespace neutron {

struct QoSPolicy {
  std::string id;
  std::string name;
  std::string description;
  std::string tenant_id;
  std::string project_id;
  bool is_default = false;
  bool shared = false;
  int revision_number = 0;
  // The policy's rules as the service lists them, each as its compact JSON text; they are
  // not interpreted (the bandwidth-limit rules have operations of their own).
  std::vector<std::string> rules;
  std::vector<std::string> tags;
  std::optional<Time> created_at;
  std::optional<Time> updated_at;
  friend bool operator==(const QoSPolicy&, const QoSPolicy&) = default;
};

// Filters of GET qos/policies; each key is sent only when its value is set.
struct QoSPolicyListOpts {
  std::string id{};
  std::string tenant_id{};
  std::string project_id{};
  std::string name{};
  std::string description{};
  int revision_number = 0;
  std::optional<bool> is_default{};
  std::optional<bool> shared{};
  PageKeys page{};
  TagFilters tag_filters{};

  urlx::Values ToQuery() const;
};

struct QoSPolicyCreateOpts {
  std::string name{};  // always sent, also when empty
  std::string tenant_id{};
  std::string project_id{};
  std::optional<bool> shared{};
  std::string description{};
  std::optional<bool> is_default{};

  // {"policy": {...}}: the name and the other members that are set.
  nlohmann::json ToBody() const;
};

struct QoSPolicyUpdateOpts {
  std::string name{};  // sent when not empty
  // Each sent whenever given, also false or an empty description (which clears it).
  std::optional<bool> shared{};
  std::optional<std::string> description{};
  std::optional<bool> is_default{};

  // {"policy": {...}} with the members above.
  nlohmann::json ToBody() const;
};

}  // namespace neutron

JSONREC_DECLARE_CODEC(neutron::QoSPolicy);
