/*
 * Lists and deletes floating IPs through the facade's holder. List reads every page under
 * "floatingips" as neutron objects and turns them with AsRecords into FloatingIP records, which
 * carry no facade; Delete sends a single DELETE and returns only its error.
 */
#include "connector/internal/openstack/sdi/network_floating_ips.h"

#include "connector/internal/openstack/sdi/network_paging.h"
#include "connector/internal/openstack/sdi/operation.h"

namespace sdi {

core::Result<std::vector<FloatingIP>> NetworkServiceFloatingIPs::List(
    const core::Context& ctx, const neutron::FloatingIPListOpts& opts) const {
  auto got = RunListOperation<neutron::FloatingIP>(holder_, ctx, "floatingips.list",
                                                   ListCall({"floatingips"}, opts.ToQuery()),
                                                   NetworkPaging("floatingips"));
  // A failed list returns its error before any conversion.
  if (!got.ok()) return got.error();
  return AsRecords<FloatingIP>(std::move(*got));
}

core::Error NetworkServiceFloatingIPs::Delete(const core::Context& ctx,
                                              const std::string& id) const {
  return RunRequestOperation(holder_, ctx, "floatingips.delete", Call::Delete({"floatingips", id}));
}

}  // namespace sdi
