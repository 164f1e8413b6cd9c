/*
 * Lists the IPsec site connections of the networking service. It first asks whether the service
 * offers the VPN extension and, when it does not, returns an empty list without sending a list
 * request. Otherwise it runs the paged list operation "vpn.list" and turns each decoded connection
 * into a VPNConnection.
 */
#include "connector/internal/openstack/sdi/network_vpn_connections.h"

#include "connector/internal/openstack/sdi/network_extensions.h"
#include "connector/internal/openstack/sdi/network_paging.h"
#include "connector/internal/openstack/sdi/operation.h"
#include "pkg/logcore/context.h"

namespace sdi {

core::Result<std::vector<VPNConnection>> NetworkServiceVPNConnections::List(
    const core::Context& ctx, const neutron::IPSecSiteConnectionListOpts& opts) const {
  // A service without the VPN extension has no such list (404), and no connection either.
  auto vpn = NetworkServiceExtensions(holder_).Has(ctx, kVPNExtension);
  if (!vpn.ok()) return core::Wrap(vpn.error(), "failed to learn the network service's extensions");
  if (!*vpn) {
    logcore::FromContext(ctx).Debug(
        "network service has no VPN extension: it has no IPsec site connections");
    return std::vector<VPNConnection>{};
  }
  auto got = RunListOperation<neutron::IPSecSiteConnection>(
      holder_, ctx, "vpn.list", ListCall({"vpn", "ipsec-site-connections"}, opts.ToQuery()),
      NetworkPaging("ipsec_site_connections"));
  if (!got.ok()) return got.error();
  // VPNConnection carries no facade, so AsRecords gets no extra argument and each record holds
  // only the decoded connection.
  return AsRecords<VPNConnection>(std::move(*got));
}

}  // namespace sdi
