/*
 * Lists and deletes ports through the facade's holder: List returns neutron::Port objects from
 * every page under "ports", and Delete returns only the error of its single DELETE.
 */
#include "connector/internal/openstack/sdi/network_ports.h"

#include "connector/internal/openstack/sdi/network_paging.h"
#include "connector/internal/openstack/sdi/operation.h"

namespace sdi {

core::Result<std::vector<neutron::Port>> NetworkServicePorts::List(
    const core::Context& ctx, const neutron::PortListOpts& opts) const {
  return RunListOperation<neutron::Port>(
      holder_, ctx, "ports.list", ListCall({"ports"}, opts.ToQuery()), NetworkPaging("ports"));
}

core::Error NetworkServicePorts::Delete(const core::Context& ctx, const std::string& id) const {
  return RunRequestOperation(holder_, ctx, "ports.delete", Call::Delete({"ports", id}));
}

}  // namespace sdi
