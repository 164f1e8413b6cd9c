/*
 * Maps IPsec site connections and their list filters to and from the networking service's JSON.
 * The dead-peer-detection settings decode through their own key table, which the connection's
 * table uses for its "dpd" key. ToQuery turns the list filters into query values. Unlike the other
 * list filters in this package, it adds no paging or tag keys.
 */
#include "connector/internal/openstack/neutron/vpn_connection.h"

#include <nlohmann/json.hpp>

#include "connector/internal/openstack/keystone/query.h"
#include "connector/internal/openstack/keystone/time.h"
#include "pkg/jsonrec/record.h"

namespace neutron {

using keystone::QueryInt;

using keystone::QueryString;

// Reads the three members of the "dpd" object. The test turns
// {"action":"hold","interval":30,"timeout":120} into {"hold", 30, 120}.
constexpr auto JsonFields(jsonrec::Tag<DeadPeerDetection>) {
  using jsonrec::Optional;
  return jsonrec::Fields(Optional("action", &DeadPeerDetection::action),
                         Optional("interval", &DeadPeerDetection::interval),
                         Optional("timeout", &DeadPeerDetection::timeout));
}

constexpr auto JsonFields(jsonrec::Tag<IPSecSiteConnection>) {
  using jsonrec::Optional;
  // psk decodes into a member whose text is read back through Reveal(). The test checks that a
  // malformed psk, such as an array holding the key, is refused with an error that does not
  // contain the key's text.
  return jsonrec::Fields(
      Optional("id", &IPSecSiteConnection::id), Optional("name", &IPSecSiteConnection::name),
      Optional("description", &IPSecSiteConnection::description),
      Optional("ikepolicy_id", &IPSecSiteConnection::ikepolicy_id),
      Optional("vpnservice_id", &IPSecSiteConnection::vpnservice_id),
      Optional("ipsecpolicy_id", &IPSecSiteConnection::ipsecpolicy_id),
      Optional("local_ep_group_id", &IPSecSiteConnection::local_ep_group_id),
      Optional("peer_ep_group_id", &IPSecSiteConnection::peer_ep_group_id),
      Optional("peer_id", &IPSecSiteConnection::peer_id),
      Optional("peer_address", &IPSecSiteConnection::peer_address),
      Optional("peer_cidrs", &IPSecSiteConnection::peer_cidrs),
      Optional("local_id", &IPSecSiteConnection::local_id),
      Optional("route_mode", &IPSecSiteConnection::route_mode),
      Optional("psk", &IPSecSiteConnection::psk),
      Optional("initiator", &IPSecSiteConnection::initiator),
      Optional("admin_state_up", &IPSecSiteConnection::admin_state_up),
      Optional("dpd", &IPSecSiteConnection::dpd),
      Optional("auth_mode", &IPSecSiteConnection::auth_mode),
      Optional("mtu", &IPSecSiteConnection::mtu), Optional("status", &IPSecSiteConnection::status),
      Optional("tenant_id", &IPSecSiteConnection::tenant_id),
      Optional("project_id", &IPSecSiteConnection::project_id));
}

urlx::Values IPSecSiteConnectionListOpts::ToQuery() const {
  urlx::Values q;
  QueryString(q, "ikepolicy_id", ikepolicy_id);
  QueryString(q, "vpnservice_id", vpnservice_id);
  QueryString(q, "local_ep_group_id", local_ep_group_id);
  QueryString(q, "ipsecpolicy_id", ipsecpolicy_id);
  QueryString(q, "peer_id", peer_id);
  QueryString(q, "tenant_id", tenant_id);
  QueryString(q, "project_id", project_id);
  QueryString(q, "peer_ep_group_id", peer_ep_group_id);
  QueryString(q, "local_id", local_id);
  QueryString(q, "name", name);
  QueryString(q, "description", description);
  QueryString(q, "peer_address", peer_address);
  QueryString(q, "initiator", initiator);
  keystone::QueryBool(q, "admin_state_up", admin_state_up);
  QueryInt(q, "mtu", mtu);
  // No page.AddTo or tag_filters call follows, so these options send only the connection filters
  // above.
  return q;
}

}  // namespace neutron

// Defines the IPSecSiteConnection codec from the key table above.
JSONREC_DEFINE_TABLE_CODEC(neutron::IPSecSiteConnection)
