// Bandwidth-limit rules of a QoS policy: the object, its list filters, its create and its
// update records.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "connector/internal/openstack/neutron/list_keys.h"
#include "pkg/jsonrec/table_codec.h"
#include "pkg/urlx/query.h"

namespace neutron {

struct BandwidthLimitRule {
  std::string id;
  std::string tenant_id;
  int max_kbps = 0;
  int max_burst_kbps = 0;
  std::string direction;  // "egress" or "ingress"
  std::vector<std::string> tags;
  friend bool operator==(const BandwidthLimitRule&, const BandwidthLimitRule&) = default;
};

// Filters of GET qos/policies/{policy id}/bandwidth_limit_rules; each key is sent only when
// its value is set.
struct BandwidthLimitRuleListOpts {
  std::string id{};
  std::string tenant_id{};
  int max_kbps = 0;
  int max_burst_kbps = 0;
  std::string direction{};
  PageKeys page{};
  TagFilters tag_filters{};

  urlx::Values ToQuery() const;
};

struct BandwidthLimitRuleCreateOpts {
  int max_kbps = 0;        // always sent, also 0
  int max_burst_kbps = 0;  // sent when not 0
  std::string direction{};

  // {"bandwidth_limit_rule": {...}}.
  nlohmann::json ToBody() const;
};

struct BandwidthLimitRuleUpdateOpts {
  // Each sent whenever given, also 0.
  std::optional<int> max_kbps{};
  std::optional<int> max_burst_kbps{};
  std::string direction{};  // sent when not empty

  // {"bandwidth_limit_rule": {...}}.
  nlohmann::json ToBody() const;
};

}  // namespace neutron

JSONREC_DECLARE_CODEC(neutron::BandwidthLimitRule);
