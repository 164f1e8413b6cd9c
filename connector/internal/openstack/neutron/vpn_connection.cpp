#include "connector/internal/openstack/neutron/vpn_connection.h"

#include <nlohmann/json.hpp>

#include "connector/internal/openstack/keystone/fields.h"
#include "connector/internal/openstack/neutron/fields.h"

namespace neutron {

using keystone::QueryString;
using keystone::StringMember;

void from_json(const nlohmann::json& j, IPSecSiteConnection& c) {
  c.id = StringMember(j, "id");
  c.name = StringMember(j, "name");
  c.description = StringMember(j, "description");
  c.ikepolicy_id = StringMember(j, "ikepolicy_id");
  c.vpnservice_id = StringMember(j, "vpnservice_id");
  c.ipsecpolicy_id = StringMember(j, "ipsecpolicy_id");
  c.local_ep_group_id = StringMember(j, "local_ep_group_id");
  c.peer_ep_group_id = StringMember(j, "peer_ep_group_id");
  c.peer_id = StringMember(j, "peer_id");
  c.peer_address = StringMember(j, "peer_address");
  c.peer_cidrs = keystone::StringListMember(j, "peer_cidrs");
  c.local_id = StringMember(j, "local_id");
  c.route_mode = StringMember(j, "route_mode");
  c.psk = core::Secret(StringMember(j, "psk"));
  c.initiator = StringMember(j, "initiator");
  c.admin_state_up = keystone::BoolMember(j, "admin_state_up");
  c.dpd = DeadPeerDetection{};
  auto dpd = j.find("dpd");
  if (dpd != j.end() && !dpd->is_null()) {
    c.dpd.action = StringMember(*dpd, "action");
    c.dpd.interval = IntMember(*dpd, "interval");
    c.dpd.timeout = IntMember(*dpd, "timeout");
  }
  c.auth_mode = StringMember(j, "auth_mode");
  c.mtu = IntMember(j, "mtu");
  c.status = StringMember(j, "status");
  c.tenant_id = StringMember(j, "tenant_id");
  c.project_id = StringMember(j, "project_id");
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
  return q;
}

}  // namespace neutron
