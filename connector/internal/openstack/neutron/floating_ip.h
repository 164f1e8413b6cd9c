// Floating IPs of the networking service: the object and its list filters.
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

struct FloatingIP {
  std::string id;
  std::string description;
  std::string floating_network_id;
  std::string floating_ip_address;
  std::string port_id;
  std::string fixed_ip_address;
  std::string tenant_id;
  std::string project_id;
  std::string status;
  std::string router_id;
  std::vector<std::string> tags;
  std::optional<Time> created_at;
  std::optional<Time> updated_at;
  friend bool operator==(const FloatingIP&, const FloatingIP&) = default;
};

// Filters of GET floatingips; each key is sent only when its value is set.
struct FloatingIPListOpts {
  std::string id{};
  std::string description{};
  std::string floating_network_id{};
  std::string port_id{};
  std::string fixed_ip_address{};
  std::string floating_ip_address{};
  std::string tenant_id{};
  std::string project_id{};
  std::string router_id{};
  std::string status{};
  PageKeys page{};
  TagFilters tag_filters{};

  urlx::Values ToQuery() const;
};

}  // namespace neutron

JSONREC_DECLARE_CODEC(neutron::FloatingIP);
