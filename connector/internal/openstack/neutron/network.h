// Networks of the networking service: the object and its list filters.
#pragma once

#include <chrono>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "connector/internal/openstack/neutron/list_keys.h"
#include "pkg/jsonrec/table_codec.h"
#include "pkg/urlx/query.h"

namespace neutron {

using Time = std::chrono::system_clock::time_point;

struct Network {
  std::string id;
  std::string name;
  std::string description;
  bool admin_state_up = false;
  std::string status;
  std::vector<std::string> subnets;  // subnet ids
  std::string tenant_id;
  std::string project_id;
  bool shared = false;
  std::vector<std::string> availability_zone_hints;
  std::vector<std::string> tags;
  int revision_number = 0;
  std::optional<Time> created_at;
  std::optional<Time> updated_at;
  friend bool operator==(const Network&, const Network&) = default;
};

// Filters of GET networks; each key is sent only when its value is set. The tag filters are
// sent as comma-separated lists.
struct NetworkListOpts {
  std::string status{};
  std::string name{};
  std::string description{};
  std::optional<bool> admin_state_up{};
  std::string tenant_id{};
  std::string project_id{};
  std::optional<bool> shared{};
  std::string id{};
  PageKeys page{};
  TagFilters tag_filters{};

  urlx::Values ToQuery() const;
};

}  // namespace neutron

JSONREC_DECLARE_CODEC(neutron::Network);
