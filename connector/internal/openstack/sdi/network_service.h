// NetworkService: the facade over the cluster's networking service (Networking API v2.0,
// paths below the catalog's endpoint + "v2.0/"). Its accessors give the operations of each
// kind of resource over the same service client and runner settings.
//
// The service acts for the project of the client's token. A token without a project (the
// root hub's, scoped to the connector's domain) makes every create name its project: a
// security group rule, QoS policy or RBAC policy created through it needs its project_id
// (tenant_id for a QoS policy), or the service refuses it (400). The bandwidth-limit rules
// belong to their policy and name none. The quota update names its project in the path.
//
//   sdi::NetworkService neutron = client.NetworkService("", {});
//   auto nets = neutron.Networks().List(ctx, {.name = "public"});
//   if (!nets.ok()) return core::Wrap(nets.error(), "failed to list networks");
#pragma once

#include "connector/internal/openstack/sdi/facade.h"
#include "connector/internal/openstack/sdi/network_bandwidth_limit_rules.h"
#include "connector/internal/openstack/sdi/network_extensions.h"
#include "connector/internal/openstack/sdi/network_floating_ips.h"
#include "connector/internal/openstack/sdi/network_networks.h"
#include "connector/internal/openstack/sdi/network_ports.h"
#include "connector/internal/openstack/sdi/network_qos_policies.h"
#include "connector/internal/openstack/sdi/network_quotas.h"
#include "connector/internal/openstack/sdi/network_rbac_policies.h"
#include "connector/internal/openstack/sdi/network_routers.h"
#include "connector/internal/openstack/sdi/network_security_group_rules.h"
#include "connector/internal/openstack/sdi/network_security_groups.h"
#include "connector/internal/openstack/sdi/network_vpn_connections.h"

namespace sdi {

class NetworkService : public Facade {
 public:
  using Facade::Facade;

  NetworkServiceNetworks Networks() const { return NetworkServiceNetworks(holder_); }
  NetworkServiceSecurityGroups SecurityGroups() const {
    return NetworkServiceSecurityGroups(holder_);
  }
  NetworkServiceSecurityGroupRules SecurityGroupRules() const {
    return NetworkServiceSecurityGroupRules(holder_);
  }
  NetworkServicePorts Ports() const { return NetworkServicePorts(holder_); }
  NetworkServiceRouters Routers() const { return NetworkServiceRouters(holder_); }
  NetworkServiceFloatingIPs FloatingIPs() const { return NetworkServiceFloatingIPs(holder_); }
  NetworkServiceVPNConnections VPNConnections() const {
    return NetworkServiceVPNConnections(holder_);
  }
  NetworkServiceQuotas Quotas() const { return NetworkServiceQuotas(holder_); }
  NetworkServiceQoSPolicies QoSPolicies() const { return NetworkServiceQoSPolicies(holder_); }
  // The bandwidth-limit rules of the QoS policies.
  NetworkServiceBandwidthLimitRules QoSRules() const {
    return NetworkServiceBandwidthLimitRules(holder_);
  }
  NetworkServiceRBACPolicies RBACPolicies() const { return NetworkServiceRBACPolicies(holder_); }
  NetworkServiceExtensions Extensions() const { return NetworkServiceExtensions(holder_); }
};

}  // namespace sdi
