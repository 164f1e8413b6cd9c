// Ports of the networking service (a server's interface, a router's interface on a subnet,
// the DHCP agent's address, ...): the object and its list filters.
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

// The device owners of a router's interfaces, which only the router can give up.
inline constexpr const char* kOwnerRouterInterface = "network:router_interface";
inline constexpr const char* kOwnerRouterInterfaceDistributed =
    "network:router_interface_distributed";
inline constexpr const char* kOwnerRouterInterfaceHA = "network:ha_router_replicated_interface";

struct PortFixedIP {
  std::string subnet_id;
  std::string ip_address;
  friend bool operator==(const PortFixedIP&, const PortFixedIP&) = default;
};

struct Port {
  std::string id;
  std::string name;
  std::string description;
  std::string network_id;
  std::string device_id;     // the server or router that uses the port
  std::string device_owner;  // "compute:<zone>", "network:router_interface", ...
  std::string mac_address;
  std::vector<PortFixedIP> fixed_ips;
  bool admin_state_up = false;
  std::string status;
  std::string tenant_id;
  std::string project_id;
  std::vector<std::string> tags;
  std::optional<Time> created_at;
  std::optional<Time> updated_at;
  friend bool operator==(const Port&, const Port&) = default;

  // Whether the port is a router's interface, which only the router can give up (the port
  // API refuses to delete it).
  bool IsRouterInterface() const;
};

// Filters of GET ports; each key is sent only when its value is set.
struct PortListOpts {
  std::string id{};
  std::string name{};
  std::string network_id{};
  std::string device_id{};
  std::string device_owner{};
  std::string mac_address{};
  std::string tenant_id{};
  std::string project_id{};
  std::string status{};
  PageKeys page{};
  TagFilters tag_filters{};

  urlx::Values ToQuery() const;
};

}  // namespace neutron

JSONREC_DECLARE_CODEC(neutron::Port);
