#include "connector/internal/openstack/sdi/network_vpn_connections.h"

#include "connector/internal/openstack/sdi/network_paging.h"
#include "connector/internal/openstack/sdi/operation.h"

namespace sdi {

core::Result<std::vector<VPNConnection>> NetworkServiceVPNConnections::List(
    const core::Context& ctx, const neutron::IPSecSiteConnectionListOpts& opts) const {
  auto got = RunListOperation<neutron::IPSecSiteConnection>(
      holder_, ctx, "vpn.list", ListCall({"vpn", "ipsec-site-connections"}, opts.ToQuery()),
      NetworkPaging("ipsec_site_connections"));
  if (!got.ok()) return got.error();
  return AsRecords<VPNConnection>(std::move(*got));
}

}  // namespace sdi
