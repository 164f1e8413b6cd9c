/*
 * Maps ports to and from JSON, tells which ports a router interface owns, and builds the query of
 * their list filters. Fixed IPs are read through their own codec, which skips non-object entries
 * and a non-list member but stops on a bad entry, reporting its index. They are written back as a
 * plain list, and the timestamps go through ServiceTime.
 */
#include "connector/internal/openstack/neutron/port.h"

#include <nlohmann/json.hpp>

#include "connector/internal/openstack/keystone/query.h"
#include "connector/internal/openstack/keystone/time.h"
#include "pkg/jsonrec/record.h"

namespace neutron {

using keystone::QueryString;

// Matches device_owner against the three router-interface owner constants; any other owner, an
// empty one included, gives false.
bool Port::IsRouterInterface() const {
  return device_owner == kOwnerRouterInterface ||
         device_owner == kOwnerRouterInterfaceDistributed ||
         device_owner == kOwnerRouterInterfaceHA;
}

constexpr auto JsonFields(jsonrec::Tag<PortFixedIP>) {
  using jsonrec::Optional;
  return jsonrec::Fields(Optional("subnet_id", &PortFixedIP::subnet_id),
                         Optional("ip_address", &PortFixedIP::ip_address));
}

namespace {

// The port's addresses; an entry that is not an object, or a member that is not a list, is
// skipped as before.
struct FixedIPsCodec {
  template <class J>
  core::Error Decode(const J& j, std::vector<PortFixedIP>& out) const {
    // A member that is not a list, such as "fixed_ips": null, leaves out as it was instead of
    // failing.
    if (!j.is_array()) return {};
    std::vector<PortFixedIP> ips;
    for (size_t i = 0; i < j.size(); ++i) {
      if (!j[i].is_object()) continue;
      PortFixedIP ip;
      // A bad member inside an object entry fails the whole decode, tagged with its index in the
      // list. out keeps its old value because ips is only moved in at the end.
      if (core::Error err = jsonrec::DecodeFields(j[i], ip)) return jsonrec::AtIndex(err, i);
      ips.push_back(std::move(ip));
    }
    out = std::move(ips);
    return {};
  }
  template <class J>
  void Encode(J& j, const std::vector<PortFixedIP>& ips) const {
    jsonrec::ValueCodec<std::vector<PortFixedIP>>::Encode(j, ips);
  }
};

}  // namespace

constexpr auto JsonFields(jsonrec::Tag<Port>) {
  using jsonrec::Optional;
  return jsonrec::Fields(
      Optional("id", &Port::id), Optional("name", &Port::name),
      Optional("description", &Port::description), Optional("network_id", &Port::network_id),
      Optional("device_id", &Port::device_id), Optional("device_owner", &Port::device_owner),
      Optional("mac_address", &Port::mac_address),
      Optional("fixed_ips", &Port::fixed_ips).With(FixedIPsCodec{}),
      Optional("admin_state_up", &Port::admin_state_up), Optional("status", &Port::status),
      Optional("tenant_id", &Port::tenant_id), Optional("project_id", &Port::project_id),
      Optional("tags", &Port::tags),
      Optional("created_at", &Port::created_at).With(jsonrec::Each<keystone::ServiceTime>{}),
      Optional("updated_at", &Port::updated_at).With(jsonrec::Each<keystone::ServiceTime>{}));
}

urlx::Values PortListOpts::ToQuery() const {
  urlx::Values q;
  QueryString(q, "id", id);
  QueryString(q, "name", name);
  QueryString(q, "network_id", network_id);
  QueryString(q, "device_id", device_id);
  QueryString(q, "device_owner", device_owner);
  QueryString(q, "mac_address", mac_address);
  QueryString(q, "tenant_id", tenant_id);
  QueryString(q, "project_id", project_id);
  QueryString(q, "status", status);
  page.AddTo(q);
  tag_filters.AddTo(q);
  return q;
}

}  // namespace neutron

JSONREC_DEFINE_TABLE_CODEC(neutron::Port)
