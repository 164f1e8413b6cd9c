#include "connector/internal/openstack/sdi/network_security_groups.h"

#include "connector/internal/openstack/sdi/network_paging.h"
#include "connector/internal/openstack/sdi/operation.h"

namespace sdi {

core::Result<std::vector<SecurityGroup>> NetworkServiceSecurityGroups::List(
    const core::Context& ctx, const neutron::SecurityGroupListOpts& opts) const {
  auto got = ListOperation<neutron::SecurityGroup>(
      holder_, ctx, "security-groups.list", ListFirstCall({"security-groups"}, opts.ToQuery()),
      NetworkPaging("security_groups"));
  if (!got.ok()) return got.error();
  return AsRecords<SecurityGroup>(std::move(*got), *this);
}

}  // namespace sdi
