#include "connector/internal/openstack/sdi/network_networks.h"

#include "connector/internal/openstack/sdi/network_paging.h"
#include "connector/internal/openstack/sdi/operation.h"

namespace sdi {

core::Result<Network> NetworkServiceNetworks::Get(const core::Context& ctx,
                                                  const std::string& id) const {
  auto got = ObjectOperation<neutron::Network>(holder_, ctx, "networks.get",
                                               Call::Get({"networks", id}), "network");
  if (!got.ok()) return got.error();
  return Network{std::move(*got), *this};
}

core::Result<std::vector<Network>> NetworkServiceNetworks::List(
    const core::Context& ctx, const neutron::NetworkListOpts& opts) const {
  auto got = ListOperation<neutron::Network>(holder_, ctx, "networks.list",
                                             ListFirstCall({"networks"}, opts.ToQuery()),
                                             NetworkPaging("networks"));
  if (!got.ok()) return got.error();
  return AsRecords<Network>(std::move(*got), *this);
}

core::Error NetworkServiceNetworks::Delete(const core::Context& ctx, const std::string& id) const {
  return RequestOperation(holder_, ctx, "networks.delete", Call::Delete({"networks", id}));
}

}  // namespace sdi
