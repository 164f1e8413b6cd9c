// Routers of the networking service: the object, its list filters and the request that takes
// an interface off a router.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "connector/internal/openstack/neutron/list_keys.h"
#include "connector/internal/openstack/neutron/network.h"
#include "pkg/core/result.h"
#include "pkg/jsonrec/table_codec.h"
#include "pkg/urlx/query.h"

namespace neutron {

struct Router {
  std::string id;
  std::string name;
  std::string description;
  bool admin_state_up = false;
  std::string status;
  std::string gateway_network_id;  // external_gateway_info.network_id; empty without a gateway
  std::string tenant_id;
  std::string project_id;
  std::vector<std::string> tags;
  std::optional<Time> created_at;
  std::optional<Time> updated_at;
  friend bool operator==(const Router&, const Router&) = default;
};

// Filters of GET routers; each key is sent only when its value is set.
struct RouterListOpts {
  std::string id{};
  std::string name{};
  std::string description{};
  std::string tenant_id{};
  std::string project_id{};
  std::string status{};
  PageKeys page{};
  TagFilters tag_filters{};

  urlx::Values ToQuery() const;
};

// Which interface to take off a router: its port, or its subnet (exactly one).
struct RouterInterfaceOpts {
  std::string port_id{};
  std::string subnet_id{};

  // {"port_id": ...} or {"subnet_id": ...}; neither or both is refused.
  core::Result<nlohmann::json> ToBody() const;
};

}  // namespace neutron

JSONREC_DECLARE_CODEC(neutron::Router);
