// IPsec site connections of the networking service's VPN extension: the object and its list
// filters.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "pkg/core/secret.h"
#include "pkg/jsonrec/table_codec.h"
#include "pkg/urlx/query.h"

namespace neutron {

// Dead peer detection of a connection.
struct DeadPeerDetection {
  std::string action;
  int interval = 0;  // seconds
  int timeout = 0;   // seconds
  friend bool operator==(const DeadPeerDetection&, const DeadPeerDetection&) = default;
};

struct IPSecSiteConnection {
  std::string id;
  std::string name;
  std::string description;
  std::string ikepolicy_id;
  std::string vpnservice_id;
  std::string ipsecpolicy_id;
  std::string local_ep_group_id;
  std::string peer_ep_group_id;
  std::string peer_id;
  std::string peer_address;
  std::vector<std::string> peer_cidrs;
  std::string local_id;
  std::string route_mode;
  core::Secret psk;  // the pre-shared key: never printed
  std::string initiator;
  bool admin_state_up = false;
  DeadPeerDetection dpd;
  std::string auth_mode;
  int mtu = 0;
  std::string status;
  std::string tenant_id;
  std::string project_id;
  friend bool operator==(const IPSecSiteConnection&, const IPSecSiteConnection&) = default;
};

// Filters of GET vpn/ipsec-site-connections; each key is sent only when its value is set.
// There is no filter by pre-shared key: a key in a query string would end up in access logs.
struct IPSecSiteConnectionListOpts {
  std::string ikepolicy_id{};
  std::string vpnservice_id{};
  std::string local_ep_group_id{};
  std::string ipsecpolicy_id{};
  std::string peer_id{};
  std::string tenant_id{};
  std::string project_id{};
  std::string peer_ep_group_id{};
  std::string local_id{};
  std::string name{};
  std::string description{};
  std::string peer_address{};
  std::string initiator{};
  std::optional<bool> admin_state_up{};
  int mtu = 0;

  urlx::Values ToQuery() const;
};

}  // namespace neutron

JSONREC_DECLARE_CODEC(neutron::IPSecSiteConnection);
