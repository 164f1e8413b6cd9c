/*
 * Gets, lists and deletes networks. Get and List pass the facade itself, so each Network they
 * return can carry it as its service and fetch itself again through Network::Get. Delete goes
 * through the holder alone and gives back only the request's error.
 */
#include "connector/internal/openstack/sdi/network_networks.h"

#include "connector/internal/openstack/sdi/network_paging.h"
#include "connector/internal/openstack/sdi/operation.h"

namespace sdi {

core::Result<Network> NetworkServiceNetworks::Get(const core::Context& ctx,
                                                  const std::string& id) const {
  // The answer's network object is read from under the "network" key.
  return RunRecordOperation<Network>(*this, ctx, "networks.get", Call::Get({"networks", id}),
                                     "network");
}

core::Result<std::vector<Network>> NetworkServiceNetworks::List(
    const core::Context& ctx, const neutron::NetworkListOpts& opts) const {
  return RunRecordListOperation<Network>(*this, ctx, "networks.list",
                                         ListCall({"networks"}, opts.ToQuery()),
                                         NetworkPaging("networks"));
}

core::Error NetworkServiceNetworks::Delete(const core::Context& ctx, const std::string& id) const {
  return RunRequestOperation(holder_, ctx, "networks.delete", Call::Delete({"networks", id}));
}

}  // namespace sdi
