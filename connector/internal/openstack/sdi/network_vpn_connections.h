// The VPN operations of the networking service: "vpn.list" (IPsec site connections).
#pragma once

#include <vector>

#include "connector/internal/openstack/neutron/vpn_connection.h"
#include "connector/internal/openstack/sdi/facade.h"
#include "pkg/core/context.h"
#include "pkg/core/result.h"

namespace sdi {

// An IPsec site connection as the networking service returned it; it carries no facade.
struct VPNConnection : neutron::IPSecSiteConnection {};

class NetworkServiceVPNConnections : public Facade {
 public:
  using Facade::Facade;

  // GET vpn/ipsec-site-connections with the filters, all pages; 200, 204 or 300 for each
  // page.
  core::Result<std::vector<VPNConnection>> List(
      const core::Context& ctx, const neutron::IPSecSiteConnectionListOpts& opts) const;
};

}  // namespace sdi
