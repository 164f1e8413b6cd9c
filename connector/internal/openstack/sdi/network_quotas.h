// The network quotas of a project: "network.quotas.update" (PUT quotas/{project id} with
// {"quota": {...}}, 200 only), with the cluster's 16 counters, the VPN ones included. A
// counter of -1 is unlimited.
//
//   sdi::NetworkQuotaUpdateOpts opts;
//   opts.floating_ip = 5;
//   opts.ip_sec_site_connection = 0;  // sent as 0; the other 14 are not sent
//   auto q = neutron.Quotas().Update(ctx, project_id, opts);  // all 16 after the update
#pragma once

#include <array>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "connector/internal/openstack/sdi/facade.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"
#include "pkg/jsonrec/table_codec.h"

namespace sdi {

// The project's network quotas after an update; a counter that the answer lacks reads 0.
struct NetworkQuota {
  int floating_ip = 0;             // "floatingip"
  int network = 0;                 // "network"
  int port = 0;                    // "port"
  int rbac_policy = 0;             // "rbac_policy"
  int router = 0;                  // "router"
  int security_group = 0;          // "security_group"
  int security_group_rule = 0;     // "security_group_rule"
  int subnet = 0;                  // "subnet"
  int subnet_pool = 0;             // "subnetpool"
  int trunk = 0;                   // "trunk"
  int security_group_device = 0;   // "security_group_device"
  int endpoint_group = 0;          // "endpoint_group"
  int vpn_service = 0;             // "vpnservice"
  int ip_sec_site_connection = 0;  // "ipsec_site_connection"
  int ip_sec_policy = 0;           // "ipsecpolicy"
  int ike_policy = 0;              // "ikepolicy"
  friend bool operator==(const NetworkQuota&, const NetworkQuota&) = default;
};

// What a quota update sends: the body {"quota": {...}}.
class NetworkQuotaUpdateOptsBuilder {
 public:
  virtual ~NetworkQuotaUpdateOptsBuilder() = default;
  virtual core::Result<nlohmann::json> ToQuotaUpdateMap() const = 0;
};

// The counters to change; an absent one is not sent, a given one is sent, also 0.
class NetworkQuotaUpdateOpts : public NetworkQuotaUpdateOptsBuilder {
 public:
  std::optional<int> floating_ip;
  std::optional<int> network;
  std::optional<int> port;
  std::optional<int> rbac_policy;
  std::optional<int> router;
  std::optional<int> security_group;
  std::optional<int> security_group_rule;
  std::optional<int> subnet;
  std::optional<int> subnet_pool;
  std::optional<int> trunk;
  std::optional<int> security_group_device;
  std::optional<int> endpoint_group;
  std::optional<int> vpn_service;
  std::optional<int> ip_sec_site_connection;
  std::optional<int> ip_sec_policy;
  std::optional<int> ike_policy;

  // {"quota": {...}} with the counters that are given.
  core::Result<nlohmann::json> ToQuotaUpdateMap() const override;
};

// The JSON key of each counter, in the order above.
inline constexpr std::array<const char*, 16> kNetworkQuotaKeys = {"floatingip",
                                                                  "network",
                                                                  "port",
                                                                  "rbac_policy",
                                                                  "router",
                                                                  "security_group",
                                                                  "security_group_rule",
                                                                  "subnet",
                                                                  "subnetpool",
                                                                  "trunk",
                                                                  "security_group_device",
                                                                  "endpoint_group",
                                                                  "vpnservice",
                                                                  "ipsec_site_connection",
                                                                  "ipsecpolicy",
                                                                  "ikepolicy"};

class NetworkServiceQuotas : public Facade {
 public:
  using Facade::Facade;

  // PUT quotas/{project id} with the builder's body; only 200 is accepted. The builder runs
  // once, before the runner: when it fails nothing is sent. The VPN counters are left out
  // of the body when the service has no VPN extension (it refuses them; they read 0 in the
  // result). Returns all 16 counters of the answer, also those the request did not change.
  core::Result<NetworkQuota> Update(const core::Context& ctx, const std::string& project_id,
                                    const NetworkQuotaUpdateOptsBuilder& opts) const;
  // "network.quotas.delete": DELETE quotas/{project id}, the project's counters back to the
  // defaults; 204. A project without counters of its own is answered 404.
  core::Error Delete(const core::Context& ctx, const std::string& project_id) const;

 private:
  core::Error LeaveOutVPNCountersWithoutTheExtension(const core::Context& ctx,
                                                     nlohmann::json& body) const;
};

}  // namespace sdi

JSONREC_DECLARE_CODEC(sdi::NetworkQuota);
