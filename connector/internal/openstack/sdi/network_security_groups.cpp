/*
 * Lists security groups through all pages of "security_groups" as SecurityGroup records that carry
 * this facade. Delete removes one group by id through the plain request runner.
 */
#include "connector/internal/openstack/sdi/network_security_groups.h"

#include "connector/internal/openstack/sdi/network_paging.h"
#include "connector/internal/openstack/sdi/operation.h"

namespace sdi {

core::Result<std::vector<SecurityGroup>> NetworkServiceSecurityGroups::List(
    const core::Context& ctx, const neutron::SecurityGroupListOpts& opts) const {
  return RunRecordListOperation<SecurityGroup>(*this, ctx, "security-groups.list",
                                               ListCall({"security-groups"}, opts.ToQuery()),
                                               NetworkPaging("security_groups"));
}

core::Error NetworkServiceSecurityGroups::Delete(const core::Context& ctx,
                                                 const std::string& id) const {
  return RunRequestOperation(holder_, ctx, "security-groups.delete",
                             Call::Delete({"security-groups", id}));
}

}  // namespace sdi
